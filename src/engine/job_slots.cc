#include "engine/job_slots.h"

#include <thread>

#include "base/mutex.h"

namespace yot {

JobSlots::JobSlots() {
  unsigned cpus = std::thread::hardware_concurrency();
  limit_ = static_cast<int>(cpus == 0 ? 1 : cpus) + 2;
}

void JobSlots::set_limit(int limit) {
  MutexLock lock(mu_);
  limit_ = limit < 1 ? 1 : limit;
  cv_.notify_all();
}

int JobSlots::limit() const {
  MutexLock lock(mu_);
  return limit_;
}

void JobSlots::acquire() {
  MutexLock lock(mu_);
  while (used_ >= limit_) cv_.wait(mu_);
  ++used_;
}

void JobSlots::release() {
  MutexLock lock(mu_);
  --used_;
  cv_.notify_one();
}

void RecipeSlot::acquire() {
  slots_.acquire();
  MutexLock lock(mu_);
  held_ = true;
}

void RecipeSlot::release() {
  MutexLock lock(mu_);
  while (acquiring_) cv_.wait(mu_);
  finished_ = true;
  if (held_) {
    held_ = false;
    slots_.release();
  }
}

void RecipeSlot::begin_wait() {
  MutexLock lock(mu_);
  ++waiters_;
  if (held_) {
    held_ = false;
    slots_.release();
  }
}

void RecipeSlot::end_wait() {
  MutexLock lock(mu_);
  --waiters_;
  // The recipe runs on its own again once nobody waits: take a slot back
  // before the reply lets it continue. Only one thread takes it; others
  // that stop waiting meanwhile wait for that one.
  while (waiters_ == 0 && !held_ && !finished_) {
    if (acquiring_) {
      cv_.wait(mu_);
      continue;
    }
    acquiring_ = true;
    lock.unlock();
    slots_.acquire();
    lock.lock();
    acquiring_ = false;
    held_ = true;
    if (waiters_ > 0) {
      // Another thread started waiting while we took the slot: lend it out.
      held_ = false;
      slots_.release();
    }
    cv_.notify_all();
  }
}

}  // namespace yot
