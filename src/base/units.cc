/*
 * Converts sizes and ages from text to numbers, and byte counts and counts back to text. The
 * parsers accept the whole text or return an error that quotes it; the formatters have no error
 * case. Nothing is kept between calls.
 */
#include "base/units.h"

#include <cmath>

#include "base/quote.h"

namespace yot {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<uint64_t> parse_size(std::string_view text) {
  auto invalid = [&] { return make_error("invalid size {}", quote(text)); };
  size_t i = 0;
  double whole = 0;
  while (i < text.size() && is_digit(text[i])) whole = whole * 10 + (text[i++] - '0');
  if (i == 0) return invalid();
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t digits = 0;
    // Each digit weighs a tenth of the one before: "1.5G" adds 5 * 0.1 to 1, and 1.5 * 1024^3
    // gives 1610612736 bytes.
    for (double scale = 0.1; i < text.size() && is_digit(text[i]); ++i, ++digits, scale /= 10) {
      fraction += (text[i] - '0') * scale;
    }
    if (digits == 0) return invalid();
  }
  // The unit letter, then nothing, "B" or "iB".
  std::string_view unit = text.substr(i);
  double factor = 1;
  if (!unit.empty() && unit != "B" && unit != "b") {
    switch (unit.front()) {
      case 'k':
      case 'K': factor = 1024.0; break;
      case 'm':
      case 'M': factor = 1024.0 * 1024; break;
      case 'g':
      case 'G': factor = 1024.0 * 1024 * 1024; break;
      case 't':
      case 'T': factor = 1024.0 * 1024 * 1024 * 1024; break;
      default: return invalid();
    }
    std::string_view suffix = unit.substr(1);
    if (!suffix.empty() && suffix != "B" && suffix != "b" && suffix != "iB" && suffix != "ib") {
      return invalid();
    }
  }
  double bytes = std::floor((whole + fraction) * factor);
  // The bound is 2^63. A very long run of digits can grow to infinity, which fails this comparison
  // too, so the cast below gets a value that fits.
  if (!(bytes < 9223372036854775808.0)) return invalid();
  return static_cast<uint64_t>(bytes);
}

Result<std::chrono::seconds> parse_age(std::string_view text) {
  auto invalid = [&] { return make_error("invalid age {}", quote(text)); };
  // One digit and a unit at least, 11 digits and a unit at most: 99999999999 weeks is about
  // 6.05e16 seconds, so neither the loop nor the product can overflow int64_t.
  if (text.size() < 2 || text.size() > 12) return invalid();
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (!is_digit(c)) return invalid();
    n = n * 10 + (c - '0');
  }
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return invalid();
  }
  return std::chrono::seconds(n * unit);
}

std::string format_bytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1024;
  // EiB is the last unit; the largest uint64_t reads "16.0 EiB".
  size_t u = 0;
  // Rounded to one decimal, 1023.96 KiB would read "1024.0 KiB".
  while (v >= 1023.95 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string format_count(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: "1234" gets it at i = 1, with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace yot
