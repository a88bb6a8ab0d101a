// Mutexes whose lock rules the compiler checks. Every member that a mutex
// guards is declared GUARDED_BY(mu_), every function that expects a lock
// held says REQUIRES(mu_), and a clang build with -Wthread-safety (a stage
// of scripts/test.sh) rejects code that touches such a member without the
// lock. Under GCC the annotations are empty and these types cost what the
// standard ones cost.
//
// Waiting on a condition is written as a loop over CondVar::wait, so that
// the condition is read where the analysis sees the lock held:
//   MutexLock lock(mu_);
//   while (!ready_) ready_cv_.wait(mu_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define YOT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define YOT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) YOT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY YOT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) YOT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) YOT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) YOT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) YOT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) YOT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) YOT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) YOT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) YOT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) YOT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) YOT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS YOT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace yot {

class CondVar;

// A plain exclusive mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A mutex that many readers may hold at once (ReaderLock) and one writer
// alone (MutexLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex or a SharedMutex exclusively for its scope. unlock() and
// lock() let a scope step out of the critical section (to wait or do I/O)
// and back in; the destructor releases only what is still held.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex. Each wait releases the mutex while it
// sleeps and holds it again when it returns; wake-ups may be spurious, so
// callers wait in a loop over their condition.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the time ran out before a notification came.
  bool wait_for(Mutex& mu, std::chrono::nanoseconds timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace yot
