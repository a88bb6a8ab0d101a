/*
 * Feeds token text straight to ServeTokens::parse and checks both outcomes: a token set that maps
 * header values to access levels, and the exact message for a text that is refused. Both tests are
 * tables, so another case needs only another row.
 */
#include "cli/serve_auth.h"

#include <gtest/gtest.h>

namespace yot {
namespace {

TEST(ServeTokensTest, HeadersAndAccess) {
  // The text has a comment, a blank line and an indented token, and yields one token of each
  // level: write-token may write, reader may only read.
  auto tokens = ServeTokens::parse("# team tokens\nwrite-token\n\n  reader read-only\n", "auth");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  struct Case {
    std::string_view header;
    Access access;
  };
  const Case cases[] = {
      {"Bearer write-token", Access::kWrite},
      {"bearer  write-token ", Access::kWrite},
      {"Bearer reader", Access::kRead},
      // "ci:write-token" and "x:reader": a netrc login sends these.
      {"Basic Y2k6d3JpdGUtdG9rZW4=", Access::kWrite},
      {"Basic eDpyZWFkZXI=", Access::kRead},
      {"Basic d3JpdGUtdG9rZW4=", Access::kNone},  // no user name, no password
      {"Basic !!!", Access::kNone},
      {"Bearer write-toke", Access::kNone},
      {"Bearer write-token2", Access::kNone},
      {"Bearer read-only", Access::kNone},
      {"write-token", Access::kNone},
      {"", Access::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens->check(c.header), c.access) << c.header;
}

TEST(ServeTokensTest, BadFilesAreRefused) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Lines in the messages count from 1: in "a\nb writer\n" the first line is a good token and the
  // second is refused, hence auth:2.
  const Case cases[] = {
      {"", "auth: no tokens"},
      {"# only a comment\n", "auth: no tokens"},
      {"a\nb writer\n", "auth:2: expected a token, optionally followed by read-only"},
      {"a read-only extra\n", "auth:1: expected a token, optionally followed by read-only"},
  };
  for (const Case& c : cases) {
    auto tokens = ServeTokens::parse(c.text, "auth");
    ASSERT_FALSE(tokens.has_value()) << c.text;
    EXPECT_EQ(tokens.error().message(), c.error);
  }
}

}  // namespace
}  // namespace yot
