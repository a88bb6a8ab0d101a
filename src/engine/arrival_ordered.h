// A list kept in the order its items' commands arrived, whatever order
// their handlers finish in. A recipe's `yot need a b` builds a and b at
// once; were its record kept in completion order, the same sources could
// leave different records (and `yot var -r` different answers), depending
// on which build the machine finished first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace yot {

template <typename T>
class ArrivalOrdered {
 public:
  // Adds `item` after every item of an earlier or the same arrival and
  // before those of later ones, so that items one command adds keep the
  // order it added them in.
  void add(uint64_t arrival, T item) {
    auto at = std::upper_bound(arrivals_.begin(), arrivals_.end(), arrival);
    items_.insert(items_.begin() + (at - arrivals_.begin()), std::move(item));
    arrivals_.insert(at, arrival);
  }

  const std::vector<T>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<uint64_t> arrivals_;  // ascending; one per item
  std::vector<T> items_;
};

}  // namespace yot
