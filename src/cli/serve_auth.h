// The tokens `yot serve -auth FILE` accepts, and the check of a request's
// Authorization header against them.
//
// The file holds one token per line, optionally followed by the word
// "read-only"; blank lines and lines starting with "#" are skipped. A
// client presents a token as "Bearer <token>", or as the password of
// "Basic" credentials (what a netrc login sends), whatever the user name.
//
// Only the tokens' hashes are kept, and a presented token is hashed and
// compared with every one of them in full: how long a check takes tells
// nothing about how much of a token was right, or which one matched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

enum class Access { kNone, kRead, kWrite };

class ServeTokens {
 public:
  // Errors: the file's read error; "<path>:<line>: ..." for a line of more
  // than a token and "read-only"; "<path>: no tokens" for a file without
  // any (which would refuse every upload).
  static Result<ServeTokens> load(const std::string& path);
  // From token lines as the file holds them, for tests.
  static Result<ServeTokens> parse(std::string_view text, std::string_view where);

  // What the header's credentials allow: kNone for none or unknown ones.
  Access check(std::string_view authorization) const;

 private:
  struct Entry {
    std::string digest;
    bool read_only = false;
  };
  std::vector<Entry> entries_;
};

// The token in an Authorization header value: the Bearer token or the Basic
// password; empty when there is none.
std::string presented_token(std::string_view authorization);

}  // namespace yot
