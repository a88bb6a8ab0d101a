#include "fetch/blobs.h"

#include <gtest/gtest.h>

#include <string>

#include "fetch/test_support.h"
#include "store/hash.h"

namespace yot::fetch {
namespace {

using Strings = std::vector<std::string>;

class BlobsTest : public ::testing::Test {
 protected:
  // "liar" stands for a mirror that answers but serves other bytes, so fetching it under the hash
  // of "alpha" gives a mismatch and not a transfer error.
  BlobsTest() {
    fx.tmp.write("src/a", "alpha");
    fx.tmp.write("src/b", "beta");
    fx.tmp.write("src/liar", "not alpha");
  }
  std::string url(std::string_view name) {
    return "file://" + fx.tmp.path() + "/src/" + std::string(name);
  }
  // Nothing is expected to listen on port 1 of the loopback address, so this fails without leaving
  // the machine.
  std::string unreachable() { return "http://127.0.0.1:1/x"; }

  testing::StoreFixture fx;
  const std::string ha = hash_bytes("alpha");
  const std::string hb = hash_bytes("beta");
};

TEST_F(BlobsTest, MirrorsAreTriedInOrder) {
  // The first URL fails to connect, the second delivers the wrong bytes and the third is right, so
  // success means that both kinds of failure move on to the next mirror.
  Entry e{"a", ha, {unreachable(), url("liar"), url("a")}};
  auto path = blob(fx.cas, e);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, fx.cas.blob_path(ha));
  EXPECT_EQ(read_file(*path).value_or(""), "alpha");
  // The lying mirror's bytes stay under their own hash.
  EXPECT_TRUE(path_exists(fx.cas.blob_path(hash_bytes("not alpha"))));
}

TEST_F(BlobsTest, AStoredBlobIsUsedWithoutAnyDownload) {
  ASSERT_TRUE(blob(fx.cas, Entry{"a", ha, {url("a")}}).has_value());
  // The second entry has no URL that works, so it can succeed only by finding the blob under its
  // hash.
  auto again = blob(fx.cas, Entry{"a", ha, {unreachable()}});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, fx.cas.blob_path(ha));
}

TEST_F(BlobsTest, Failures) {
  std::string upper = ha;
  // std::toupper needs a value in the range of unsigned char, hence the inner cast. Digits stay as
  // they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    Entry entry;
    std::string want;
  };
  // The message carries the error of the last URL alone: in the second case the mismatch from
  // "liar" gives way to the open error for "none".
  const Case cases[] = {
      {{"a", ha, {url("liar")}},
       "fetch a (" + ha.substr(0, 12) + "): all URLs failed; last error: " + url("liar") +
           ": hash mismatch: expected " + ha + ", got " + hash_bytes("not alpha")},
      {{"a", ha, {url("liar"), url("none")}},
       "fetch a (" + ha.substr(0, 12) + "): all URLs failed; last error: open " + fx.tmp.path() +
           "/src/none: no such file or directory"},
      // Upper case parses, but never matches a computed hash, even with the
      // blob stored.
      {{"a", upper, {url("a")}},
       "fetch a (" + upper.substr(0, 12) + "): all URLs failed; last error: " + url("a") +
           ": hash mismatch: expected " + upper + ", got " + ha},
      {{"b", hb, {}}, "fetch b: no URLs"},
  };
  for (const Case& c : cases) {
    auto r = blob(fx.cas, c.entry);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(BlobsTest, Inline) {
  const std::string hc = hash_bytes("gamma");
  // The bytes of "b" do not match the hash, so the result has to come from the second URL.
  auto path = blob_inline(fx.cas, ha, {url("b"), url("a")});
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, fx.cas.blob_path(ha));
  // An inline fetch has no entry name, so the first 12 hash digits take its place and appear twice
  // in the last message. The second hash is 63 + 1 = 64 characters long, which gets it past the
  // length check to the hex check.
  const std::pair<std::pair<std::string, Strings>, std::string> cases[] = {
      {{"abc", {url("a")}}, "fetch: hash must be 64 hex chars, got 3"},
      {{std::string(63, 'a') + "x", {url("a")}},
       "fetch: invalid hex in hash: invalid byte: U+0078 'x'"},
      {{hb, {}}, "fetch: no URLs"},
      {{hc, {url("a")}},
       "fetch " + hc.substr(0, 12) + " (" + hc.substr(0, 12) + "): all URLs failed; last error: " +
           url("a") + ": hash mismatch: expected " + hc + ", got " + ha},
  };
  for (const auto& [in, want] : cases) {
    auto r = blob_inline(fx.cas, in.first, in.second);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST_F(BlobsTest, HashUrls) {
  // With no expected hash, the first URL that downloads decides the result: "none" fails, "b" is
  // taken and "a" does not matter.
  auto got = hash_urls(fx.cas, {url("none"), url("b"), url("a")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->hash, hb);
  EXPECT_EQ(got->url, url("b"));
  EXPECT_TRUE(path_exists(fx.cas.blob_path(hb)));
  auto none = hash_urls(fx.cas, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "fetch: no URLs");
  // The error of the last URL comes back without a "fetch" prefix, and the complaint about the ftp
  // URL is dropped.
  auto last = hash_urls(fx.cas, {"ftp://x/y", url("none")});
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message(),
            "open " + fx.tmp.path() + "/src/none: no such file or directory");
}

TEST_F(BlobsTest, FromFileAllAndNamed) {
  std::string file = fx.tmp / "deps.fetch";
  // The empty line between the entries is needed: without it the header of "b" would be read as
  // another URL of "a".
  fx.tmp.write("deps.fetch", "a " + ha + "\n" + url("a") + "\n\nb " + hb + "\n" + url("b") + "\n");
  // An empty name selects all entries, and the results follow file order.
  auto every = fetch_from_file(fx.cas, file, "");
  ASSERT_TRUE(every.has_value()) << every.error().message();
  EXPECT_EQ(*every, (Strings{"a=" + fx.cas.blob_path(ha), "b=" + fx.cas.blob_path(hb)}));
  auto one = fetch_from_file(fx.cas, file, "b");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, Strings{"b=" + fx.cas.blob_path(hb)});
  auto none = fetch_from_file(fx.cas, file, "c");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "fetch: no entry named \"c\"");

  // The first failure stops the list: the entry after it is not fetched.
  testing::StoreFixture other;
  // "x" expects the hash of "beta" but is served "alpha", so it fails. A second store is needed
  // because the first already holds "beta", which would satisfy "x" without a download.
  std::vector<Entry> entries = {{"x", hb, {url("a")}}, {"b", hb, {url("b")}}};
  auto failed = all(other.cas, entries);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("fetch x (")) << failed.error().message();
  EXPECT_FALSE(path_exists(other.cas.blob_path(hb)));
}

TEST_F(BlobsTest, AddDownloadsFirstThenAppends) {
  std::string file = fx.tmp / "deps.fetch";
  // The hash comes from the first URL that works, while the file records all three in the given
  // order, including the one that failed.
  auto got = fetch_add(fx.cas, file, "zlib", {url("none"), url("a"), url("b")});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->hash, ha);
  EXPECT_EQ(got->url, url("a"));
  EXPECT_EQ(read_file(file).value_or(""),
            "zlib " + ha + "\n" + url("none") + "\n" + url("a") + "\n" + url("b") + "\n");
  auto bad = fetch_add(fx.cas, file, "9lives", {url("b")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid name \"9lives\" (must be a valid shell identifier)");
  EXPECT_TRUE(path_exists(fx.cas.blob_path(hb)));  // downloaded before the check
}

}  // namespace
}  // namespace yot::fetch
