// The URL parser of the fetch transports: just enough of the generic URL
// syntax to pick a transport and take a URL apart.
//
//   scheme ":" ["//" authority] path ["?" query] ["#" fragment]
//
// A scheme is a letter followed by letters, digits, "+", "-" or "."; a text
// whose first ":" comes after any other character has no scheme and is all
// path. The path and fragment are percent-decoded; the query is kept as
// written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yot::fetch {

struct Url {
  std::string scheme;     // lower-cased; empty when the text has none
  std::string authority;  // the part after "//", up to the path
  std::string path;       // percent-decoded
  std::string query;      // without "?"
  std::string fragment;   // percent-decoded, without "#"
  bool has_fragment = false;
  // Everything before the "#" as written, when there is one, or the text.
  std::string without_fragment;
};

// Errors, all about malformed text: "invalid control character in URL",
// "missing protocol scheme" (a text starting with ":"), "invalid URL escape
// \"%zz\"", "first path segment in URL cannot contain colon" (a relative
// path such as "a:b/c" that would read as a scheme).
Result<Url> parse_url(std::string_view text);

}  // namespace yot::fetch
