/*
 * Rounds to whole milliseconds first and splits afterwards, so a carry reaches the larger units:
 * 59.9996s becomes 60000 ms and prints as "1m0s".
 */
#include "base/duration.h"

#include <fmt/core.h>

#include <cstdint>

namespace yot {

std::string format_duration(std::chrono::nanoseconds d) {
  // Work on the magnitude in unsigned arithmetic so that the most negative
  // value has a magnitude too.
  int64_t ns = d.count();
  bool negative = ns < 0;
  uint64_t mag = negative ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  uint64_t ms = mag / 1'000'000 + (mag % 1'000'000 >= 500'000 ? 1 : 0);
  // Tested before the sign is written, so -400'000 ns gives "0s" and not "-0s".
  if (ms == 0) return "0s";

  std::string out = negative ? "-" : "";
  if (ms < 1000) {
    out += fmt::format("{}ms", ms);
    return out;
  }
  uint64_t hours = ms / 3'600'000;
  uint64_t minutes = ms / 60'000 % 60;
  uint64_t seconds = ms / 1000 % 60;
  uint64_t frac = ms % 1000;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", seconds);
  if (frac != 0) {
    // Padding to three digits keeps the place value: 4 ms becomes "004", and 500 becomes "500",
    // then "5".
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 's';
  return out;
}

}  // namespace yot
