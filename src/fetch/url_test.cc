/*
 * Checks parse_url against tables of texts, one with the parts expected and one with the exact
 * error messages. The query and the text before the fragment are checked separately, on a single
 * URL.
 */
#include "fetch/url.h"

#include <gtest/gtest.h>

namespace yot::fetch {
namespace {

TEST(ParseUrlTest, Parts) {
  struct Case {
    std::string text, scheme, authority, path, fragment;
    bool has_fragment;
  };
  const Case cases[] = {
      {"file:///tmp/x", "file", "", "/tmp/x", "", false},
      {"FILE:///tmp/x", "file", "", "/tmp/x", "", false},
      {"file://host/tmp/x", "file", "host", "/tmp/x", "", false},
      {"file:///tmp/a%20b", "file", "", "/tmp/a b", "", false},
      {"https://h:8080/r.git#stable", "https", "h:8080", "/r.git", "stable", true},
      {"https://h/r#v1%2E0", "https", "h", "/r", "v1.0", true},
      {"http://h/p?q=1#", "http", "h", "/p", "", true},
      {"http://h", "http", "h", "", "", false},
      {"/bare/path", "", "", "/bare/path", "", false},
      {"relative/x", "", "", "relative/x", "", false},
  };
  for (const Case& c : cases) {
    auto u = parse_url(c.text);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
    EXPECT_EQ(u->has_fragment, c.has_fragment) << c.text;
  }
  auto u = parse_url("https://h/r.git?x=1#main");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->query, "x=1");
  // The query stays in without_fragment; only "#main" is cut off.
  EXPECT_EQ(u->without_fragment, "https://h/r.git?x=1");
}

TEST(ParseUrlTest, Errors) {
  // "%4" is an escape cut short by the end of the text, and "%g1" shows that the fragment is
  // decoded under the same rule as the path. "1abc:x" and "a b:c/d" have no valid scheme before
  // the colon.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a\nb", "invalid control character in URL"},
      {"http://h/a\x7f", "invalid control character in URL"},
      {"://x", "missing protocol scheme"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URL escape \"%4\""},
      {"http://h/#%g1", "invalid URL escape \"%g1\""},
      {"1abc:x", "first path segment in URL cannot contain colon"},
      {"a b:c/d", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [text, want] : cases) {
    auto u = parse_url(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace yot::fetch
