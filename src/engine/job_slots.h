// The job limit: how many recipe processes may do their own work at once.
// A recipe takes a slot before it starts and gives it back when it exits;
// while it waits on the engine (for a dependency, say) it lends the slot
// out, so waiting recipes never starve the ones they wait for and the limit
// cannot deadlock.
#pragma once

#include "base/mutex.h"

namespace yot {

class JobSlots {
 public:
  // The default limit: the number of CPUs plus two.
  JobSlots();
  void set_limit(int limit);
  int limit() const;
  void acquire();
  void release();

 private:
  mutable Mutex mu_;
  CondVar cv_;
  int limit_ GUARDED_BY(mu_);
  int used_ GUARDED_BY(mu_) = 0;
};

// The slot of one running recipe, lent out while the recipe only waits.
// begin_wait/end_wait may come from several threads of one recipe at once
// (a `need` of several targets): the slot is lent while at least one of
// them waits and taken back before the last one returns.
class RecipeSlot {
 public:
  explicit RecipeSlot(JobSlots& slots) : slots_(slots) {}
  // Takes the slot for the recipe; blocks while all slots are in use.
  void acquire();
  // Gives it back for good (the recipe has exited). A wait that ends
  // afterwards (a `need` the recipe left running in the background) takes
  // nothing back: nobody would ever return it.
  void release();
  void begin_wait();
  void end_wait();

 private:
  JobSlots& slots_;
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
  bool acquiring_ GUARDED_BY(mu_) = false;  // a thread is taking the slot back
  bool finished_ GUARDED_BY(mu_) = false;   // released for good
  int waiters_ GUARDED_BY(mu_) = 0;
};

}  // namespace yot
