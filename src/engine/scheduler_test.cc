#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/thread.h"

namespace yot {
namespace {

TEST(SchedulerTest, ConcurrentRequestsForOneKeyShareOneRun) {
  Scheduler s;
  std::atomic<int> runs{0};
  std::vector<Result<BuildResult>> results(3, Error(""));
  // The first caller's work lasts until the two others have joined it.
  auto work = [&]() -> Result<BuildResult> {
    ++runs;
    while (s.joiners("k") < 2) std::this_thread::yield();
    return Error("failed once");
  };
  std::vector<Thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(*spawn_thread([&, i] { results[i] = s.run("", "k", work); }));
  }
  for (Thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed once");
  }
  // Once finished, a failed key fails again at once for later callers,
  // until the failures are forgotten; a key that succeeded runs again.
  EXPECT_EQ(s.joiners("k"), 0);
  auto again = s.run("", "k", [&] {
    ++runs;
    return Result<BuildResult>(BuildResult{});
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "failed once");
  EXPECT_EQ(runs.load(), 1);
  s.forget_failures();
  for (int i = 0; i < 2; ++i) {
    again = s.run("", "k", [&] {
      ++runs;
      return Result<BuildResult>(BuildResult{});
    });
    EXPECT_TRUE(again);
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST(SchedulerTest, AJoinThatClosesALoopOfWaitsIsACycle) {
  // a's work waits for b while b's work (already running) asks for a.
  Scheduler s;
  std::promise<void> b_started;
  std::promise<std::string> b_outcome;
  Thread tb = *spawn_thread([&] {
    auto r = s.run("", "b", [&]() -> Result<BuildResult> {
      b_started.set_value();
      while (s.joiners("b") < 1) std::this_thread::yield();  // a waits for b now
      auto a = s.run("b", "a", [] { return Result<BuildResult>(BuildResult{}); });
      b_outcome.set_value(a ? "ok" : a.error().message());
      return a;
    });
    (void)r;
  });
  auto a = s.run("", "a", [&]() -> Result<BuildResult> {
    b_started.get_future().wait();
    return s.run("a", "b", [] { return Result<BuildResult>(BuildResult{}); });
  });
  tb.join();
  std::string b_saw = b_outcome.get_future().get();
  // b's join closes the loop; a receives b's error.
  EXPECT_EQ(b_saw, "dependency cycle: b -> a -> b");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), b_saw);
}

}  // namespace
}  // namespace yot
