// Building many targets at once: one task per target, each a request of the
// engine's base variant; dependencies they share are built once through the
// in-flight map.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/thread.h"
#include "engine/engine.h"

namespace yot {

std::pair<std::vector<BuildResult>, std::vector<BuildFailure>> build_all(
    Engine& engine, const std::vector<Target>& targets) {
  struct Outcome {
    Target target;
    Result<BuildResult> result;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> outcomes;  // guarded by mu, in completion order

  auto task = [&](const Target& t) {
    auto r = engine.request({}, Request::make(t, engine.variant(), {}));
    std::lock_guard lock(mu);
    outcomes.push_back(Outcome{t, std::move(r)});
    cv.notify_one();
  };
  std::vector<Thread> threads;
  threads.reserve(targets.size());
  for (const Target& t : targets) {
    auto th = spawn_thread([&task, &t] { task(t); });
    if (th) {
      threads.push_back(std::move(*th));
    } else {
      task(t);  // out of threads: build it here
    }
  }
  for (Thread& th : threads) th.join();

  std::vector<BuildResult> results;
  std::vector<BuildFailure> failures;
  for (Outcome& o : outcomes) {
    if (o.result) {
      results.push_back(std::move(*o.result));
    } else {
      failures.push_back(BuildFailure{std::move(o.target), o.result.error()});
    }
  }
  return {std::move(results), std::move(failures)};
}

}  // namespace yot
