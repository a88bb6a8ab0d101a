// The size bound of `yot serve -max-size`: an index of the served files in
// the order they were last read or written, and a thread that removes the
// least recently used ones once their total passes the limit, down to 90%
// of it.
//
// Requests only update the index (a map lookup and a list splice under one
// mutex); the removals happen on the bound's own thread, outside the lock,
// so no request waits for the disk. Blobs, trees, traces and snapshots are
// all alike here: a trace whose tree went first is a miss for its reader,
// and a tree whose blobs went first fails its pull, which the client takes
// as a miss too: never a wrong output.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace yot {

class CacheBound {
 public:
  // Indexes the regular files below `dir` (oldest modification first; a
  // writer's temporary files are not counted) and starts the thread that
  // keeps them within `limit` bytes.
  static Result<std::unique_ptr<CacheBound>> start(std::string dir, uint64_t limit);
  ~CacheBound();
  CacheBound(const CacheBound&) = delete;
  CacheBound& operator=(const CacheBound&) = delete;

  // A file (by its path below the directory, starting with "/") was read.
  void used(const std::string& rel);
  // A file was written with this size; may start a removal round.
  void stored(const std::string& rel, uint64_t size);

  uint64_t limit() const { return limit_; }
  uint64_t files() const;
  uint64_t bytes() const;
  uint64_t evicted() const;

  // Waits until the files fit the limit again and are gone from the disk
  // (for tests).
  void wait_within_limit();

 private:
  CacheBound(std::string dir, uint64_t limit) : dir_(std::move(dir)), limit_(limit) {}
  void evict_loop();

  struct Entry {
    std::string rel;
    uint64_t size;
  };

  const std::string dir_;
  const uint64_t limit_;
  mutable Mutex mu_;
  CondVar wake_;
  CondVar fits_;
  std::list<Entry> lru_ GUARDED_BY(mu_);  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t evicted_ GUARDED_BY(mu_) = 0;
  bool removing_ GUARDED_BY(mu_) = false;  // the thread is unlinking files
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<Thread> thread_;
};

}  // namespace yot
