/*
 * Splits text at a one-character separator; split_list copies the pieces split_all finds, so its
 * strings do not depend on the text.
 */
#include "protocol/payload.h"

namespace yot {

std::vector<std::string_view> split_all(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, at - pos));
    // After a trailing separator pos equals text.size(), where substr still works and gives the
    // empty last piece.
    pos = at + 1;
  }
}

std::vector<std::string> split_list(std::string_view text, char sep) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  for (std::string_view part : split_all(text, sep)) items.emplace_back(part);
  return items;
}

}  // namespace yot
