#include "base/thread.h"

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/wait_group.h"

namespace yot {
namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

size_t usable_stack_size(size_t requested) {
  // PTHREAD_STACK_MIN is a sysconf call on current glibc, not a constant.
  long min_stack = PTHREAD_STACK_MIN;
  size_t min = min_stack > 0 ? static_cast<size_t>(min_stack) : 16384;
  size_t size = requested < min ? min : requested;
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (size + p - 1) / p * p;
}

// Starts the thread, detached or not; on success *id names it and owns fn,
// on failure fn is left as it was.
Result<void> start(std::function<void()>& fn, size_t stack_size, bool detached, pthread_t* id) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return os_error("start thread", rc);
  rc = pthread_attr_setstacksize(&attr, usable_stack_size(stack_size));
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return os_error("start thread", rc);
  }
  auto heap_fn = std::make_unique<std::function<void()>>(std::move(fn));
  rc = pthread_create(id, &attr, thread_main, heap_fn.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fn = std::move(*heap_fn);
    return os_error("start thread", rc);
  }
  heap_fn.release();  // now owned by the thread
  return {};
}

// The detached threads waiting for work. A thread that finished its task
// offers itself here and waits a little before it ends; spawning hands the
// task to the thread that became idle last (its stack is still warm).
class IdleThreads {
 public:
  // Hands fn to an idle thread; false (fn untouched) when none waits.
  bool hand_over(std::function<void()>& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (idle_.empty()) return false;
    Idle* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(fn);
    w->cv.notify_one();
    return true;
  }

  // Runs `first`, then whatever is handed over while this thread is idle,
  // until nothing comes for a while.
  void serve(std::function<void()> first) EXCLUDES(mu_) {
    Idle self;
    std::function<void()> task = std::move(first);
    for (;;) {
      task();
      task = nullptr;  // what it holds goes before the thread idles
      MutexLock lock(mu_);
      idle_.push_back(&self);
      const auto deadline = std::chrono::steady_clock::now() + kLinger;
      while (self.task == nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        self.cv.wait_for(mu_, deadline - now);
      }
      if (self.task == nullptr) {
        // Nothing came: leave, unless a hand-over raced the timeout.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        return;
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kLinger{500};
  struct Idle {
    CondVar cv;
    // Guarded by the mu_ of IdleThreads, which the analysis cannot name
    // from here: set by hand_over.
    std::function<void()> task;
  };
  Mutex mu_;
  std::vector<Idle*> idle_ GUARDED_BY(mu_);  // threads waiting for work
};

// Never destroyed: idle threads may still wait on it while the process
// exits.
IdleThreads& idle_threads() {
  static IdleThreads* idle = new IdleThreads();
  return *idle;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(id_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(id_);
}

Result<Thread> spawn_thread(std::function<void()> fn, size_t stack_size) {
  pthread_t id;
  TRY(start(fn, stack_size, false, &id));
  return Thread(id);
}

namespace {

// A detached task starts at once, never queued behind other work: on a
// thread whose earlier task has finished, when one waits idle, or else on a
// new one. Only threads with the default stack are kept idle, and an idle
// thread ends after a short while, so a build that starts thousands of
// short tasks (dependency checks, request lines) creates far fewer threads
// than tasks. A reused thread keeps the signal mask it started with and
// whatever its thread-local objects hold. On failure fn is left as it was.
Result<void> start_detached(std::function<void()>& fn, size_t stack_size) {
  pthread_t id;
  if (stack_size != kDefaultThreadStack) return start(fn, stack_size, true, &id);
  if (idle_threads().hand_over(fn)) return {};
  auto first = std::make_shared<std::function<void()>>(std::move(fn));
  std::function<void()> served = [first] { idle_threads().serve(std::move(*first)); };
  Result<void> started = start(served, stack_size, true, &id);
  if (!started) fn = std::move(*first);
  return started;
}

std::atomic<int> g_tasks{0};                // tasks holding a thread now
std::atomic<int> g_task_limit_override{0};  // set by tests

// One positive number from a /proc/sys file, or nullopt.
std::optional<long> read_sys_number(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  long v = 0;
  bool ok = std::fscanf(f, "%ld", &v) == 1;
  std::fclose(f);
  return ok && v > 0 ? std::optional<long>(v) : std::nullopt;
}

int computed_task_limit() {
  long bound = 4096L * 4;
  for (const char* p : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    if (auto v = read_sys_number(p)) bound = std::min(bound, *v);
  }
  struct rlimit nproc {};
  if (::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    bound = std::min(bound, static_cast<long>(nproc.rlim_cur));
  }
  return static_cast<int>(std::max(bound / 4, 16L));
}

}  // namespace

Result<void> spawn_detached_thread(std::function<void()> fn, size_t stack_size) {
  return start_detached(fn, stack_size);
}

int task_thread_limit() {
  if (int o = g_task_limit_override.load(std::memory_order_relaxed); o > 0) return o;
  static const int computed = computed_task_limit();
  return computed;
}

void set_task_thread_limit(int limit) { g_task_limit_override.store(limit); }

bool try_spawn_task(std::function<void()>& fn) {
  if (g_tasks.fetch_add(1, std::memory_order_relaxed) >= task_thread_limit()) {
    g_tasks.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  std::function<void()> counted = [task] {
    (*task)();
    *task = nullptr;  // what it holds goes before it counts itself off
    g_tasks.fetch_sub(1, std::memory_order_relaxed);
  };
  if (start_detached(counted, kDefaultThreadStack)) return true;
  fn = std::move(*task);
  g_tasks.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void for_each_part(size_t n, size_t min_part, const std::function<void(size_t, size_t)>& fn) {
  static const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t parts = std::clamp<size_t>(n / std::max<size_t>(min_part, 1), 1, cpus);
  if (parts == 1) {
    fn(0, n);
    return;
  }
  WaitGroup pending(parts - 1);
  const size_t size = (n + parts - 1) / parts;
  for (size_t p = 1; p < parts; ++p) {
    const size_t begin = p * size;
    const size_t end = std::min(n, begin + size);
    std::function<void()> task = [&fn, &pending, begin, end] {
      if (begin < end) fn(begin, end);
      pending.done();
    };
    if (!try_spawn_task(task)) task();
  }
  fn(0, std::min(n, size));
  pending.wait();
}

void for_each_index(size_t n, const std::function<std::function<void(size_t)>()>& make_worker) {
  std::atomic<size_t> next{0};
  for_each_part(n, 1, [&](size_t, size_t) {
    std::function<void(size_t)> work = make_worker();
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
  });
}

}  // namespace yot
