// A map that many threads read and fill without an outside lock. Used for
// the engine's caches, where a miss is computed without holding anything:
// two threads missing on the same key both compute and the last store wins
// (the values are equal).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace yot {

template <typename K, typename V>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const K& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  void clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> map_;  // guarded by mu_
};

}  // namespace yot
