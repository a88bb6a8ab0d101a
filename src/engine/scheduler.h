// Joining concurrent requests for one key within a process, and refusing
// the dependency cycles that such joins could close.
//
// The first caller for a key runs the work and publishes its result; callers
// that arrive while it runs wait for that result and all receive the same
// value or error. A request's chain catches every cycle reached along one
// line of requesters; but two members of one cycle requested independently
// (both named on one command line, say) reach each other through joins
// instead. So every join records "waiter waits for key", and a join that
// would close a loop of such waits is refused with "dependency cycle:".
//
// A build that failed stays failed for the life of the scheduler (until
// forget_failures): every later caller for its key gets the same error at
// once, without the work running again. Otherwise each requester that
// arrives after the failure (a dependent's staleness check, then its
// recipe's own need, then the next dependent's) would run the failing
// recipe again and print its errors again.
//
// Thread safety: all methods may be called from any number of threads. The
// one mutex is held only to look up, insert and remove; never while the
// work runs or a joiner waits.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/build_result.h"

namespace yot {

class Scheduler {
 public:
  using Work = std::function<Result<BuildResult>()>;

  // Runs `work` as the build of `key`, or waits for the build of `key` in
  // flight. `waiter` is the key of the request that asks ("" for none).
  Result<BuildResult> run(const std::string& waiter, const std::string& key, const Work& work);

  // How many callers wait for the build of `key` in flight now.
  int joiners(const std::string& key);

  // Forgets the failed builds, so that their keys are built again. Only
  // between builds, when no work runs.
  void forget_failures();

 private:
  // A path of wait edges from `from` to `to`, written "to -> from -> ... ->
  // to", or nullopt.
  std::optional<std::string> find_wait_cycle(const std::string& from, const std::string& to) const
      REQUIRES(mu_);
  // Removes one edge waiter -> key.
  void forget_wait(const std::string& waiter, const std::string& key) REQUIRES(mu_);

  struct InFlight {
    std::shared_future<Result<BuildResult>> result;
    // Callers waiting for this build; shared with them, so a joiner that
    // wakes after a new build of the key has started counts itself off
    // the build it waited for. The count is guarded by the scheduler's mu_.
    std::shared_ptr<int> joiners;
  };
  Mutex mu_;
  std::map<std::string, InFlight> inflight_ GUARDED_BY(mu_);
  std::multimap<std::string, std::string> waits_for_ GUARDED_BY(mu_);  // waiter key -> key
  std::map<std::string, Error> failed_ GUARDED_BY(mu_);                // key -> its build's error
};

}  // namespace yot
