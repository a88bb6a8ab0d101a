// Sizes and ages as people write and read them: "10G", "500M", "14d" on the
// command line and in the configuration, "2.1 GiB" and "1,234" in summaries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// A byte count: digits, optionally with a fraction, and an optional unit
// K, M, G or T (powers of 1024, upper or lower case, an optional trailing
// "B" or "iB"): "500M", "1.5G", "4096". Anything else, or a value past
// 2^63, is "invalid size \"<text>\"".
Result<uint64_t> parse_size(std::string_view text);

// An age: a whole number followed by s, m, h, d or w (seconds, minutes,
// hours, days, weeks): "14d", "90m". Anything else is "invalid age
// \"<text>\"".
Result<std::chrono::seconds> parse_age(std::string_view text);

// "0 B", "512 B", "1.0 KiB", "2.1 GiB": one decimal from KiB on.
std::string format_bytes(uint64_t bytes);

// Digits grouped by commas: "1,234,567".
std::string format_count(uint64_t n);

}  // namespace yot
