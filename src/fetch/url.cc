/*
 * Takes a URL apart by successive cuts, each working on what the one before left: fragment,
 * scheme, query, authority, and last the path. Cutting the fragment first keeps a "?" or ":"
 * inside it from being read as a delimiter. Decoding comes after the cuts, so an escaped "%2F" or
 * "%23" never splits the text.
 */
#include "fetch/url.h"

#include <cctype>

#include "base/strings.h"

namespace yot::fetch {
namespace {

bool is_scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The scheme and what follows its ":", or no scheme and the whole text.
Result<std::pair<std::string, std::string_view>> split_scheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme", ErrorCode::kInvalid);
      std::string scheme(s.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair{std::move(scheme), s.substr(i + 1)};
    }
    // In "a b:c" the blank ends the search, so the later colon marks no scheme.
    if (!is_scheme_char(c, i == 0)) break;
  }
  return std::pair{std::string(), s};
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL", ErrorCode::kInvalid);
    }
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    TRY_ASSIGN(u.fragment, percent_decode(rest.substr(hash + 1)));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  u.without_fragment = std::string(rest);
  TRY_ASSIGN(auto split, split_scheme(rest));
  u.scheme = std::move(split.first);
  rest = split.second;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (u.scheme.empty()) {
    size_t slash = rest.find('/');
    // "1abc:x" gets here without a scheme and is refused, while "x/a:b" passes because its colon
    // follows the first slash. Without a slash the whole text is searched.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon", ErrorCode::kInvalid);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    u.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  TRY_ASSIGN(u.path, percent_decode(rest));
  return u;
}

}  // namespace yot::fetch
