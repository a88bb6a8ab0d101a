// Threads with small stacks. A build may hold thousands of threads that only
// wait (one per request, connection or request line), so every thread of
// the system starts here with a stack far below the usual 8 MiB.
//
// A new thread inherits the signal mask of the thread that starts it; it
// blocks nothing of its own.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace yot {

// The stack size used when none is given: 256 KiB.
inline constexpr size_t kDefaultThreadStack = 256 * 1024;

// A joinable thread. Movable, not copyable. Destroying a handle that is
// still joinable joins it (it never silently detaches or terminates), so a
// scope that owns a Thread waits for it on the way out.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return joinable_; }
  // Waits for the thread to finish. Does nothing when not joinable.
  void join();
  // Lets the thread run on its own; the handle is then empty.
  void detach();

 private:
  friend Result<Thread> spawn_thread(std::function<void()> fn, size_t stack_size);
  explicit Thread(pthread_t id) : id_(id), joinable_(true) {}

  pthread_t id_{};
  bool joinable_ = false;
};

// Starts fn on a new thread with the given stack size (rounded up to whole
// pages and to the system minimum). The error reads
// "start thread: resource temporarily unavailable" when the system is out
// of threads or memory.
Result<Thread> spawn_thread(std::function<void()> fn, size_t stack_size = kDefaultThreadStack);

// The same for a thread that nobody joins.
Result<void> spawn_detached_thread(std::function<void()> fn,
                                   size_t stack_size = kDefaultThreadStack);

}  // namespace yot
