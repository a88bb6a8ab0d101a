#include "cli/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace yot {
namespace {

void interrupt_self(int sig) {
  setup_signal_handler();
  kill(getpid(), sig);
  // The watcher ends the process; give it time, then fail loudly.
  sleep(10);
  _exit(7);
}

TEST(SignalsDeathTest, FirstInterruptExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(interrupt_self(SIGINT), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(interrupt_self(SIGTERM), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace yot
