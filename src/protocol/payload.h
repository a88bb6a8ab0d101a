// The separators of protocol payloads and the splitting helpers both ends
// use. 0x1E separates a target from what follows it (overrides, variable
// keys); 0x1F separates the items of a list. Neither may appear in a
// configuration value, which keeps every payload unambiguous.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yot {

inline constexpr char kRecordSep = '\x1e';
inline constexpr char kUnitSep = '\x1f';

// The pieces between the separators: "" gives one empty piece, "a" gives
// {"a"}, "a<sep>" gives {"a", ""}. The views point into `text`.
std::vector<std::string_view> split_all(std::string_view text, char sep);

// The same, with an empty text giving no items (list replies).
std::vector<std::string> split_list(std::string_view text, char sep);

// The text before and after the first `sep`; `found` is false (and
// `after` empty) when there is none.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult cut(std::string_view text, char sep);

}  // namespace yot
