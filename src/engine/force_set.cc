/*
 * Four key sets under one mutex decide what take() forces, and an atomic flag lets it skip the
 * lock while nothing is marked.
 */
#include "engine/force_set.h"

#include <algorithm>

#include "base/mutex.h"

namespace yot {

void ForceSet::add_root(const std::string& key, bool transitive) {
  MutexLock lock(mu_);
  (transitive ? transitive_ : roots_).insert(key);
  active_.store(true, std::memory_order_release);
}

void ForceSet::force_again(const std::string& key) {
  MutexLock lock(mu_);
  again_.insert(key);
  active_.store(true, std::memory_order_release);
}

bool ForceSet::take(const std::string& key, const std::vector<std::string>& chain) {
  if (!active()) return false;
  MutexLock lock(mu_);
  // Tested before done_, which would refuse a key already forced; erasing uses up the mark.
  if (again_.erase(key) > 0) {
    done_.insert(key);
    return true;
  }
  if (done_.contains(key)) return false;
  bool forced = roots_.contains(key) || transitive_.contains(key) ||
                std::any_of(chain.begin(), chain.end(), [&](const std::string& k) REQUIRES(mu_) {
                  return transitive_.contains(k);
                });
  // A refusal is not recorded, so a key first reached outside a transitive root is still forced
  // when a later chain holds one.
  if (forced) done_.insert(key);
  return forced;
}

void ForceSet::clear() {
  MutexLock lock(mu_);
  roots_.clear();
  transitive_.clear();
  again_.clear();
  done_.clear();
  active_.store(false, std::memory_order_release);
}

}  // namespace yot
