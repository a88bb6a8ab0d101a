// String helpers the standard library lacks: trimming ASCII white space,
// splitting at runs of white space or at a first separator (KEY=VAL),
// joining with a separator, percent decoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

// Whether c is ASCII white space: space, \t, \n, \v, \f or \r.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without leading and trailing ASCII white space. The result views
// the argument's characters.
std::string_view trim(std::string_view text);

// The words of a text separated by runs of ASCII white space; a text of only
// white space has none.
std::vector<std::string> split_fields(std::string_view text);

// The text before and after the first `sep`; `found` is false (and
// `after` empty) when there is none. The views point into `text`. A
// KEY=VAL item is cut(item, '='): callers word their own errors for a
// missing '=' or an empty key.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult cut(std::string_view text, char sep);

// Decodes every "%XX" (hexadecimal digits in either case); anything else
// stays as it is. Error (ErrorCode::kInvalid): "invalid URL escape \"%zz\""
// with the three characters at the bad escape.
Result<std::string> percent_decode(std::string_view text);

// The parts with `sep` between consecutive ones ("" for no parts). Accepts
// any range of things convertible to std::string_view.
template <typename Range>
std::string join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(part));
  }
  return out;
}

}  // namespace yot
