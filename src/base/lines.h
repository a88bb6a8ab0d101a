// Line-oriented reading for the metadata formats: lines end with "\n", a
// carriage return before it is dropped, and a line may hold at most
// kMaxLineBytes bytes before its newline.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace yot {

inline constexpr size_t kMaxLineBytes = 65535;

// The error returned for a line over the limit: "line too long".
Error line_too_long_error();

// Calls visit(line) for each line of text in order; a final line without a
// newline counts too, an empty text has no lines. Stops with the
// line-too-long error at the first line over `max`, after visiting the
// lines before it. `visit` returns void, or Result<void> to stop early.
template <typename Visit>
Result<void> for_each_line(std::string_view text, Visit&& visit, size_t max = kMaxLineBytes) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (end - pos > max) return line_too_long_error();
    if constexpr (std::is_void_v<decltype(visit(line))>) {
      visit(line);
    } else {
      TRY(visit(line));
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return {};
}

// As for_each_line, for the lines of a named file: the length error names
// its place, "<name>:<n>: line too long", n counting from 1. Errors that
// `visit` returns pass unchanged.
template <typename Visit>
Result<void> for_each_file_line(std::string_view text, std::string_view name, Visit&& visit,
                                size_t max = kMaxLineBytes) {
  size_t line_no = 0;
  bool visit_failed = false;
  auto done = for_each_line(
      text,
      [&](std::string_view line) -> Result<void> {
        ++line_no;
        if constexpr (std::is_void_v<decltype(visit(line))>) {
          visit(line);
        } else {
          auto r = visit(line);
          visit_failed = !r;
          return r;
        }
        return {};
      },
      max);
  if (done || visit_failed) return done;
  return wrap(done.error(), "{}:{}", name, line_no + 1);
}

}  // namespace yot
