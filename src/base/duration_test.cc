/*
 * Checks the formatter against a table of exact strings around its rounding and unit boundaries,
 * then at both ends of the nanosecond range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace yot {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDurationTest, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {499'999, "0s"},   // rounds down to zero
      {500'000, "1ms"},  // halves round up
      {1'000'000, "1ms"},
      {250'000'000, "250ms"},
      {999'499'999, "999ms"},
      {999'500'000, "1s"},  // rounding carries into seconds
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'230'000'000, "1.23s"},
      {1'004'000'000, "1.004s"},
      {1'000'400'000, "1s"},  // sub-millisecond rest is rounded away
      {59'999'600'000, "1m0s"},
      {120'000'000'000, "2m0s"},
      {123'004'000'000, "2m3.004s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'720'000'000'000, "1h2m0s"},
      {3'661'500'000'000, "1h1m1.5s"},
      {90'000'000'000'000, "25h0m0s"},
      {-1'500'000'000, "-1.5s"},
      {-250'000'000, "-250ms"},
      {-400'000, "0s"},
  };
  // The nanosecond count is streamed into the failure message, since the expected text alone can
  // match several rows.
  for (auto [ns, want] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), want) << ns;
}

// The minimum's magnitude is one nanosecond above the maximum's. Both round to the same
// millisecond, so the texts differ only in the sign.
TEST(FormatDurationTest, Extremes) {
  EXPECT_EQ(format_duration(nanoseconds::max()), "2562047h47m16.855s");
  EXPECT_EQ(format_duration(nanoseconds::min()), "-2562047h47m16.855s");
}

}  // namespace
}  // namespace yot
