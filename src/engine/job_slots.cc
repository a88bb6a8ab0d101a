#include "engine/job_slots.h"

#include <thread>

namespace yot {

JobSlots::JobSlots() {
  unsigned cpus = std::thread::hardware_concurrency();
  limit_ = static_cast<int>(cpus == 0 ? 1 : cpus) + 2;
}

void JobSlots::set_limit(int limit) {
  std::lock_guard lock(mu_);
  limit_ = limit < 1 ? 1 : limit;
  cv_.notify_all();
}

int JobSlots::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void JobSlots::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return used_ < limit_; });
  ++used_;
}

void JobSlots::release() {
  std::lock_guard lock(mu_);
  --used_;
  cv_.notify_one();
}

void RecipeSlot::acquire() {
  slots_.acquire();
  std::lock_guard lock(mu_);
  held_ = true;
}

void RecipeSlot::release() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !acquiring_; });
  finished_ = true;
  if (held_) {
    held_ = false;
    slots_.release();
  }
}

void RecipeSlot::begin_wait() {
  std::lock_guard lock(mu_);
  ++waiters_;
  if (held_) {
    held_ = false;
    slots_.release();
  }
}

void RecipeSlot::end_wait() {
  std::unique_lock lock(mu_);
  --waiters_;
  // The recipe runs on its own again once nobody waits: take a slot back
  // before the reply lets it continue. Only one thread takes it; others
  // that stop waiting meanwhile wait for that one.
  while (waiters_ == 0 && !held_ && !finished_) {
    if (acquiring_) {
      cv_.wait(lock);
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
