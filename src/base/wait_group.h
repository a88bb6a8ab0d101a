// A count of work under way that a thread can wait to reach zero: the
// threads a session started, the tasks of a parallel loop, the background
// writes of a build.
#pragma once

#include <cstddef>

#include "base/mutex.h"

namespace yot {

// Threads: every method may be called from any thread. A WaitGroup may be
// destroyed as soon as wait() has returned, even while the done() that
// woke it is still returning: done() touches nothing of it after its
// notification.
class WaitGroup {
 public:
  explicit WaitGroup(size_t count = 0) : count_(count) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Counts n more pieces of work.
  void add(size_t n = 1) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ += n;
  }
  // Counts one piece off; must match an earlier add() or the initial count.
  void done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  // Returns once the count is zero (at once when it is).
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ != 0) zero_.wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar zero_;
  size_t count_ GUARDED_BY(mu_);
};

}  // namespace yot
