/*
 * Keeps one build per key running at a time. Under the mutex, run returns a remembered failure,
 * joins the build in flight, or registers a new one and calls the work unlocked. Work that calls
 * run again names its own key as waiter, so the wait edges link nested and joined builds into the
 * graph searched before each named join.
 */
#include "engine/scheduler.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"

namespace yot {

Result<BuildResult> Scheduler::run(const std::string& waiter, const std::string& key,
                                   const Work& work) {
  std::promise<Result<BuildResult>> promise;
  {
    MutexLock lock(mu_);
    if (auto failed = failed_.find(key); failed != failed_.end()) return failed->second;
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      auto fut = it->second.result;
      if (!waiter.empty()) {
        if (auto cycle = find_wait_cycle(key, waiter)) {
          return make_error("dependency cycle: {}", *cycle);
        }
        // Search and insert share one hold of the mutex, so the later of two joins closing a loop
        // sees the earlier one's edge.
        waits_for_.emplace(waiter, key);
      }
      std::shared_ptr<int> joiners = it->second.joiners;
      ++*joiners;
      lock.unlock();
      fut.wait();
      lock.lock();
      --*joiners;
      if (!waiter.empty()) forget_wait(waiter, key);
      return fut.get();
    }
    inflight_.emplace(key, InFlight{promise.get_future().share(), std::make_shared<int>(0)});
    if (!waiter.empty()) waits_for_.emplace(waiter, key);
  }
  Result<BuildResult> result = work();
  promise.set_value(result);
  MutexLock lock(mu_);
  // Stored under the same lock that removes the entry, so no later caller can find neither and run
  // the work again.
  if (!result) failed_.insert_or_assign(key, result.error());
  inflight_.erase(key);
  if (!waiter.empty()) forget_wait(waiter, key);
  return result;
}

int Scheduler::joiners(const std::string& key) {
  MutexLock lock(mu_);
  auto it = inflight_.find(key);
  return it == inflight_.end() ? 0 : *it->second.joiners;
}

void Scheduler::forget_failures() {
  MutexLock lock(mu_);
  failed_.clear();
}

void Scheduler::forget_wait(const std::string& waiter, const std::string& key) {
  auto [b, e] = waits_for_.equal_range(waiter);
  for (auto w = b; w != e; ++w) {
    if (w->second == key) {
      // One waiter may hold several equal edges; the others still stand for waits in progress.
      waits_for_.erase(w);
      return;
    }
  }
}

std::optional<std::string> Scheduler::find_wait_cycle(const std::string& from,
                                                      const std::string& to) const {
  // Depth first with an explicit stack: wait chains can be as long as the
  // dependency graph is deep, and request threads have small stacks.
  struct Frame {
    std::string key;
    std::multimap<std::string, std::string>::const_iterator next, end;
  };
  std::set<std::string> seen;
  std::vector<Frame> stack;
  auto enter = [&](const std::string& k) REQUIRES(mu_) {
    seen.insert(k);
    auto [b, e] = waits_for_.equal_range(k);
    stack.push_back(Frame{k, b, e});
  };
  if (from == to) return to + " -> " + from;
  enter(from);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    // Advances before enter, whose push_back can invalidate top; k points into the map and stays
    // valid.
    const std::string& k = (top.next++)->second;
    if (k == to) {
      // With a -> b recorded, run("b", "a") searches from a, finds b, and reports "b -> a -> b".
      std::vector<std::string> path{to};
      for (const Frame& f : stack) path.push_back(f.key);
      path.push_back(to);
      return join(path, " -> ");
    }
    if (!seen.contains(k)) enter(k);
  }
  return std::nullopt;
}

}  // namespace yot
