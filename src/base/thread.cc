#include "base/thread.h"

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <utility>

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

// Starts the thread, detached or not; on success *id names it.
Result<void> start(std::function<void()> fn, size_t stack_size, bool detached, pthread_t* id) {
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
  if (rc != 0) return os_error("start thread", rc);
  heap_fn.release();  // now owned by the thread
  return {};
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
  TRY(start(std::move(fn), stack_size, false, &id));
  return Thread(id);
}

Result<void> spawn_detached_thread(std::function<void()> fn, size_t stack_size) {
  pthread_t id;
  return start(std::move(fn), stack_size, true, &id);
}

}  // namespace yot
