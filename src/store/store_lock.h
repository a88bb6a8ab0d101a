// The store-wide lock between builds and the garbage collector.
//
// The collector removes what no current record reaches. A build makes a
// tree reachable in steps: it stores blobs, writes the manifest, places
// the tree in the tree cache, links the request's `out` to it and writes
// the records; or, reusing an older tree, it finds the tree through a
// trace, checks or restores its directory, links it and records it.
// Between the first and the last step the tree is the build's and no
// record's. Builds therefore hold this lock shared around each such
// sequence (milliseconds, or the time to hash a large output), and the
// collector holds it exclusively while it decides anew what is reachable
// and removes what is not. Shared holders never wait for each other, so
// any number of builds run side by side; the collector waits for the
// sequences in progress and holds new ones back only while it removes.
//
// The lock is an flock on `<store>/gc.lock`. Each holder opens the file
// itself: flock belongs to the open file, so two threads of one process
// holding it through one descriptor would release each other's hold.
#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace yot {

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

  // Waits for the lock on the store below `store_dir`, shared or
  // exclusive; the lock file is created when missing. Released when the
  // StoreLock is destroyed.
  static Result<StoreLock> shared(const std::string& store_dir);
  static Result<StoreLock> exclusive(const std::string& store_dir);

  bool held() const { return fd_.valid(); }

 private:
  static Result<StoreLock> take(const std::string& store_dir, int operation);
  UniqueFd fd_;
};

// The lock file's path below a store directory.
std::string store_lock_path(const std::string& store_dir);

}  // namespace yot
