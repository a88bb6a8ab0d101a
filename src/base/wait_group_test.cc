#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/thread.h"

namespace yot {
namespace {

TEST(WaitGroupTest, WaitReturnsOnlyAfterEveryDone) {
  constexpr int kThreads = 16;
  std::atomic<int> finished{0};
  WaitGroup group(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(spawn_detached_thread([&] {
      finished.fetch_add(1);
      group.done();
    }));
  }
  group.wait();
  EXPECT_EQ(finished.load(), kThreads);
  WaitGroup empty;
  empty.wait();  // a zero count never blocks
}

// The waiter destroys the group as soon as wait() returns, while the
// thread that woke it may still be inside done(): run under the sanitizers,
// a done() that touched the group after waking it would show here.
TEST(WaitGroupTest, MayBeDestroyedRightAfterWait) {
  for (int round = 0; round < 200; ++round) {
    auto group = std::make_unique<WaitGroup>();
    group->add(2);
    WaitGroup* g = group.get();
    auto a = spawn_thread([g] { g->done(); });
    auto b = spawn_thread([g] { g->done(); });
    ASSERT_TRUE(a && b);
    group->wait();
    group.reset();
  }
}

}  // namespace
}  // namespace yot
