// Building many targets at once: one task per target, each a request of the
// engine's base variant; dependencies they share are built once through the
// in-flight map.
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/thread.h"
#include "engine/engine.h"
#include "engine/reuse.h"
#include "store/cas.h"

namespace yot {
namespace {

// A target's result once every target has finished: its out link must
// still name the result's tree. Another request of the same target (one
// of another configuration context, reached through a dependent) shares
// that link and may have moved it after this result was made; the output
// the command would then point at is not this target's.
Result<BuildResult> still_in_place(Engine& engine, BuildResult r) {
  if (r.tree_hash.empty() || r.out_dir.empty()) return r;
  if (linked_tree_hash(r.out_dir) == r.tree_hash) return r;
  auto info = engine.store().read_build_info(r.request);
  if (info && info->request.config_ctx != r.request.config_ctx) {
    return context_conflict(r.request, info->request);
  }
  return make_error("output {} changed while the build ran", r.request.target.str());
}

}  // namespace

std::pair<std::vector<BuildResult>, std::vector<BuildFailure>> build_all(
    Engine& engine, const std::vector<Target>& targets) {
  struct Outcome {
    Target target;
    Result<BuildResult> result;
  };
  // Shared with the tasks, which may count themselves off after the last
  // outcome has woken this thread.
  struct Outcomes {
    Mutex mu;
    CondVar cv;
    std::deque<Outcome> done GUARDED_BY(mu);  // in completion order
  };
  auto outcomes = std::make_shared<Outcomes>();

  for (const Target& t : targets) {
    std::function<void()> task = [&engine, outcomes, t] {
      auto r = engine.request({}, Request::make(t, engine.variant(), {}));
      MutexLock lock(outcomes->mu);
      outcomes->done.push_back(Outcome{t, std::move(r)});
      outcomes->cv.notify_one();
    };
    if (!try_spawn_task(task)) task();  // no thread to spare: build it here
  }
  MutexLock lock(outcomes->mu);
  while (outcomes->done.size() != targets.size()) outcomes->cv.wait(outcomes->mu);

  std::vector<BuildResult> results;
  std::vector<BuildFailure> failures;
  for (Outcome& o : outcomes->done) {
    if (o.result) o.result = still_in_place(engine, std::move(*o.result));
    if (o.result) {
      results.push_back(std::move(*o.result));
    } else {
      failures.push_back(BuildFailure{std::move(o.target), o.result.error()});
    }
  }
  return {std::move(results), std::move(failures)};
}

}  // namespace yot
