/*
 * Trims, splits and percent-decodes text, one pass from left to right or inwards from both ends.
 * trim and cut return views into the caller's characters, which must outlive them, while
 * split_fields and percent_decode return strings of their own.
 */
#include "base/strings.h"

#include <fmt/core.h>

namespace yot {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A digit past the end counts as -1, so a cut-off "%2" fails just like "%zz".
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Error(fmt::format("invalid URL escape \"{}\"", text.substr(i, 3)),
                   ErrorCode::kInvalid);
    }
    out += static_cast<char>(hi * 16 + lo);
    // The loop's own step skips the third character. Decoded output is not read again: "%2525"
    // gives "%25".
    i += 2;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_ascii_space(text[begin])) ++begin;
  // For text of only white space begin is already at the end, so the result is empty.
  size_t end = text.size();
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // Trailing white space leaves an empty word, which is dropped.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

CutResult cut(std::string_view text, char sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}, false};
  // In "K=" the second substr starts exactly at the end, which is allowed and gives an empty view.
  return {text.substr(0, at), text.substr(at + 1), true};
}

}  // namespace yot
