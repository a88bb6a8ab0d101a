// A map that many threads read and fill without an outside lock. Used for
// the engine's caches, where a miss is computed without holding anything:
// two threads missing on the same key both compute and the last store wins
// (the values are equal).
#pragma once

#include <map>
#include <optional>

#include "base/mutex.h"

namespace yot {

template <typename K, typename V>
class ConcurrentMap {
 public:
  std::optional<V> get(const K& key) const {
    ReaderLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const K& key, V value) {
    MutexLock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  void clear() {
    MutexLock lock(mu_);
    map_.clear();
  }

 private:
  mutable SharedMutex mu_;
  std::map<K, V> map_ GUARDED_BY(mu_);
};

}  // namespace yot
