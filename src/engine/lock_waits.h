// Waits between processes on request locks, shared through small files so
// that a dependency cycle whose members two `yot` processes build at once
// is refused instead of hanging both.
//
// Within one process the requester chains and the in-flight map see every
// cycle. Across processes each one sees only its own chain: process A holds
// the lock of a and, for a's recipe, waits for the lock of b, while process
// B holds b and waits for a. So before a process blocks on a lock that
// another holder has, it records the edge "the holder of X (the requester,
// whose lock it holds) waits for Y" in its file below the build directory,
// then follows the edges that every live process has recorded from Y on.
// Reaching a member of its own chain closes a cycle. Both processes record
// before they look, so at least one of them sees the other's edge; the one
// that refuses releases its locks as its requests fail, and the other then
// meets the cycle in its own chain.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace yot {

class LockWaits {
 public:
  // Edges live in files named by process id in `dir`.
  explicit LockWaits(std::string dir) : dir_(std::move(dir)) {}
  // Set once, before any wait.
  void set_dir(std::string dir) { dir_ = std::move(dir); }

  // Records that chain's last-but-one key (a request this process holds)
  // waits for its last key, then returns the cycle text ("a -> b -> a")
  // if the recorded waits lead from the last key back into the chain.
  // When the wait cannot be recorded or the others' waits cannot be read,
  // a cycle cannot be ruled out and the wait is refused all the same: the
  // text is then the chain and the cause ("a -> b (not ruled out:
  // announce lock wait: ...)"). The edge stays recorded either way, until
  // end_wait.
  std::optional<std::string> begin_wait(const std::vector<std::string>& chain);
  // Forgets the edge recorded by begin_wait for the same chain.
  void end_wait(const std::vector<std::string>& chain);

 private:
  // Rewrites this process's file from edges_ (removes it when there are
  // none).
  Result<void> publish() REQUIRES(mu_);

  std::string dir_;
  Mutex mu_;
  std::vector<std::pair<std::string, std::string>> edges_ GUARDED_BY(mu_);
};

}  // namespace yot
