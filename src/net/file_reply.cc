/*
 * Decides what a GET for a file sends back, from the file's size, its modification time and the
 * request headers. plan_file_reply tests the conditions in a fixed order: If-Unmodified-Since may
 * end in 412, then If-Modified-Since in 304, and only then are If-Range and Range looked at. Dates
 * go through modified_after to parse_http_date, and the range text through parse_range. A header
 * that cannot be parsed does not cause an error status.
 */
#include "net/file_reply.h"

#include <fmt/core.h>

#include <charconv>

namespace yot::net {
namespace {

// Indexed by tm_wday, where 0 is Sunday, and kMonths by tm_mon, where 0 is January, so the order
// is fixed.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<uint64_t> parse_uint(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: ec catches overflow and text that does not begin with a digit, the end
  // check catches leftovers such as "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A file modified at `mtime` counts as unmodified since `since` when it is
// not newer in whole seconds, the resolution of HTTP dates.
bool modified_after(time_t mtime, std::string_view since) {
  std::optional<time_t> t = parse_http_date(since);
  // A date that does not parse counts as modified, which keeps a bad If-Modified-Since from giving
  // 304 and an entity tag in If-Range from applying the range.
  return !t || mtime > *t;
}

struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

enum class RangeKind { kWhole, kPart, kUnsatisfiable };

// One "bytes=" range against `size`. Anything this does not understand (a
// list of ranges, another unit, bad syntax) is kWhole: the header is ignored.
RangeKind parse_range(std::string_view header, uint64_t size, ByteRange* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeKind::kWhole;
  std::string_view spec = trim_spaces(header.substr(kPrefix.size()));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  std::string_view first = trim_spaces(spec.substr(0, dash));
  std::string_view last = trim_spaces(spec.substr(dash + 1));
  if (first.empty()) {
    // A suffix: the last N bytes.
    std::optional<uint64_t> n = parse_uint(last);
    if (!n) return RangeKind::kWhole;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // The clamp keeps size - length from wrapping: with size 100, N = 30 gives offset 70 and
    // length 30, N = 300 gives 0 and 100.
    uint64_t length = std::min(*n, size);
    *out = {size - length, length};
    return RangeKind::kPart;
  }
  std::optional<uint64_t> start = parse_uint(first);
  if (!start) return RangeKind::kWhole;
  // size - 1 would wrap for an empty file; the 0 never reaches *out, as the start >= size test
  // below refuses every start.
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    std::optional<uint64_t> e = parse_uint(last);
    // Compared before the clamp: for size 100, "200-300" must go on to be unsatisfiable, while
    // clamping first would make the end 99 and the range look reversed.
    if (!e || *e < *start) return RangeKind::kWhole;
    end = std::min(*e, end);
  }
  if (*start >= size) return RangeKind::kUnsatisfiable;
  *out = {*start, end - *start + 1};
  return RangeKind::kPart;
}

}  // namespace

std::string http_date(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) { return parse_uint(text.substr(pos, len)); };
  std::optional<uint64_t> day = num(5, 2), year = num(12, 4), hour = num(17, 2),
                          minute = num(20, 2), second = num(23, 2);
  if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i;
  }
  if (month < 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  return timegm(&tm);
}

FilePlan plan_file_reply(uint64_t size, time_t mtime, const FileConditions& conditions) {
  // The parse test is needed because modified_after is true for a bad date, which would turn an
  // unreadable header into a 412.
  if (!conditions.if_unmodified_since.empty() && parse_http_date(conditions.if_unmodified_since) &&
      modified_after(mtime, conditions.if_unmodified_since)) {
    return {412, 0, 0, ""};
  }
  if (!conditions.if_modified_since.empty() &&
      !modified_after(mtime, conditions.if_modified_since)) {
    return {304, 0, 0, ""};
  }
  FilePlan whole{200, 0, size, ""};
  if (conditions.range.empty()) return whole;
  // A range applies only while the file is still the one the client saw.
  if (!conditions.if_range.empty() && modified_after(mtime, conditions.if_range)) return whole;
  ByteRange range{};
  switch (parse_range(conditions.range, size, &range)) {
    case RangeKind::kWhole: return whole;
    case RangeKind::kUnsatisfiable: return {416, 0, 0, fmt::format("bytes */{}", size)};
    case RangeKind::kPart:
      // The end in the header is inclusive: offset 90 and length 10 give "bytes 90-99/100". A
      // kPart range has at least one byte, so the - 1 cannot wrap.
      return {.status = 206,
              .offset = range.offset,
              .length = range.length,
              .content_range = fmt::format("bytes {}-{}/{}", range.offset,
                                           range.offset + range.length - 1, size)};
  }
  return whole;
}

}  // namespace yot::net
