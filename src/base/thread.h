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

// Work that may run on a thread of its own or inline on the caller's: a
// request line of a recipe, a recorded dependency to check, one target of
// a many-target build. Such a task often only waits (for a job slot, for a
// dependency's build), and a wide build can start tens of thousands of
// them; one thread each would exhaust the system's threads and process ids
// until no recipe could even start. So at most task_thread_limit() of them
// hold threads at once; past it, or when no thread can be started,
// try_spawn_task returns false and leaves `fn` untouched for the caller to
// run inline. Running a task inline costs only parallelism, never
// progress, as long as it never waits for work its caller would start
// after it.
bool try_spawn_task(std::function<void()>& fn);

// Calls fn(begin, end) over [0, n) cut into at most one part per CPU, none
// smaller than min_part (so a short range stays on the calling thread).
// The first part runs on the calling thread, the others as tasks (inline
// when no thread is to spare); returns when every part is done.
void for_each_part(size_t n, size_t min_part, const std::function<void(size_t, size_t)>& fn);

// Calls a function for every index in [0, n), handing the indices out one
// at a time, for items of very different cost (the files of a tree), where
// the fixed parts of for_each_part would leave threads idle. Each of up to
// one worker per CPU (the caller and tasks, as for_each_part; a single
// index stays on the calling thread) calls `make_worker` once and then the
// function it returned with each next index not yet taken, until none is
// left; what a worker needs for itself (a buffer) lives in that function.
// Returns when every index is done.
void for_each_index(size_t n, const std::function<std::function<void(size_t)>()>& make_worker);

// A quarter of the process ids and threads this user and the system allow
// (the rest stays for recipes, their clients and the engine's own
// threads), at most 4,096 and at least 16.
int task_thread_limit();
// For tests: replaces the limit; 0 restores the computed one.
void set_task_thread_limit(int limit);

}  // namespace yot
