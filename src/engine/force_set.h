// Which requests a forced build (`-f`, `-F`) rebuilds.
//
// `-f` forces the requests named on the command line; `-F` forces every
// request they reach, whatever state it has: one with a record, one whose
// record a failed build removed, one never built. Reaching is known only
// while the build runs (a recipe says what it needs as it runs), so a
// request is judged when the request path takes it up: it is forced when
// it is a forced root, or when a root of `-F` is on its requester chain.
// Each request is forced once per build; a later request for it in the
// same build reuses what the forced run produced.
//
// A request can also be forced again on demand (force_again): a forced
// recipe that is handed a dependency's output whose stored files no
// longer match their manifest has that dependency rebuilt, so a forced
// build never stores what it read from a damaged output.
//
// Thread safety: every method may be called from any number of threads.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace yot {

class ForceSet {
 public:
  // Marks a root: `transitive` forces what it reaches too.
  void add_root(const std::string& key, bool transitive);
  // Marks a request to force the next time it is taken up, even when it
  // was forced already in this build.
  void force_again(const std::string& key);
  // Whether the request with `key`, reached along `chain` (its
  // requesters, outermost first, perhaps ending with `key`), is to be
  // forced now. True at most once per key and mark.
  bool take(const std::string& key, const std::vector<std::string>& chain);
  // Whether any root or mark is set: forced builds check the outputs
  // they are handed.
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Forgets every root, mark and forced request (between builds).
  void clear();

 private:
  std::atomic<bool> active_{false};
  Mutex mu_;
  std::set<std::string> roots_ GUARDED_BY(mu_);       // forced themselves
  std::set<std::string> transitive_ GUARDED_BY(mu_);  // forced with all they reach
  std::set<std::string> again_ GUARDED_BY(mu_);       // forced once more
  std::set<std::string> done_ GUARDED_BY(mu_);        // forced in this build
};

}  // namespace yot
