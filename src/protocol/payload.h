// The splitting helpers both ends of the protocol use on payloads, whose
// separators are those of base/separators.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/separators.h"
#include "base/strings.h"

namespace yot {

// The pieces between the separators: "" gives one empty piece, "a" gives
// {"a"}, "a<sep>" gives {"a", ""}. The views point into `text`.
std::vector<std::string_view> split_all(std::string_view text, char sep);

// The same, with an empty text giving no items (list replies).
std::vector<std::string> split_list(std::string_view text, char sep);

}  // namespace yot
