// Compact durations for people: "250ms", "1.5s", "2m3.004s", "1h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace yot {

// Rounds to the nearest millisecond (halves away from zero), then writes
// hours, minutes and seconds with the units h, m and s, the seconds'
// fraction without trailing zeros. Once hours are shown, minutes and seconds
// are too, even when zero ("1h0m0s"); once minutes are shown, so are seconds
// ("2m0s"). Below one second the form is whole milliseconds ("250ms"); zero
// is "0s". A negative duration gets a leading "-".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace yot
