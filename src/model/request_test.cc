/*
 * Checks that a request's encoding, key, display form and paths agree on what belongs to the
 * variant and what is mere context. Requests are built with make() from shared constants, then
 * compared with exact strings or sent through encode() and parse() again. The expected literals
 * pin separators and ordering, so a change to the stored format or the directory layout shows up
 * here. The constants are read-only, and no test depends on another having run.
 */
#include "model/request.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace yot {
namespace {

// This order shapes the variant string, "linux-x64-debug" for OS, architecture and mode. encode()
// sorts by key instead and puts YOT_ARCH first.
const std::vector<std::string> kKeys = {"YOT_OS", "YOT_ARCH", "YOT_MODE"};
const Variant kDefault = Variant::make(kKeys, {});
const Target kFooBar{"", "lib/foo", "bar", {"-O2"}};

TEST(RequestTest, EncodeCarriesVariantAndContextSorted) {
  Request r = Request::make(kFooBar, kDefault, {{"CC", "clang"}});
  // Context and variant pairs form one sorted list, so CC comes before the YOT_ keys. The literal
  // is broken after \x1e because a hex escape would otherwise swallow the "CC" that follows.
  EXPECT_EQ(r.encode(),
            "//lib/foo:bar\x1f-O2\x1e"
            "CC=clang\x1fYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux");
  EXPECT_EQ(r.key(), "linux-x64-debug\x1e//lib/foo:bar\x1f-O2");
  EXPECT_EQ(r.str(), "//lib/foo:bar[-O2] {CC=clang}");

  // No variant keys and no context: the separator stands alone.
  Request bare = Request::make(Target{"", "", "gen", {}}, Variant(), {});
  EXPECT_EQ(bare.encode(), "//:gen\x1e");
  // A variant without keys has an empty string, which leaves the separator as the first byte of
  // the key.
  EXPECT_EQ(bare.key(), "\x1e//:gen");
}

TEST(RequestTest, MakeRoutesVariantKeysIntoTheVariant) {
  const Request plain = Request::make(kFooBar, kDefault, {});
  const Request release = Request::make(kFooBar, kDefault, {{"YOT_MODE", "release"}});
  const Request cc = Request::make(kFooBar, kDefault, {{"CC", "clang"}});
  // An empty value still counts as an override: the mode becomes "" instead of falling back to its
  // default, and the variant string ends in a bare dash.
  const Request empty_mode = Request::make(kFooBar, kDefault, {{"YOT_MODE", ""}});

  EXPECT_EQ(release.variant.str(), "linux-x64-release");
  EXPECT_TRUE(release.config_ctx.empty());
  EXPECT_NE(release.key(), plain.key());
  EXPECT_NE(release.target_dir("/p/.yot"), plain.target_dir("/p/.yot"));
  EXPECT_EQ(empty_mode.variant.str(), "linux-x64-");

  // Any other key changes only the context: same key, same directory.
  EXPECT_EQ(cc.variant, kDefault);
  EXPECT_EQ(cc.config_ctx, (ConfigMap{{"CC", "clang"}}));
  EXPECT_EQ(cc.key(), plain.key());
  EXPECT_EQ(cc.target_dir("/p/.yot"), plain.target_dir("/p/.yot"));
  EXPECT_EQ(cc.lock_file("/p/.yot"), plain.lock_file("/p/.yot"));
  // The encoding is where the two requests differ, since key, directory and lock file are the same
  // for both.
  EXPECT_NE(cc.encode(), plain.encode());
}

TEST(RequestTest, StrWithoutContextIsTheTargetForm) {
  Target t{"r", "a", "b", {"x", "y"}};
  // YOT_OS goes into the variant, so no context is left to print and the changed variant does not
  // show in the text.
  EXPECT_EQ(Request::make(t, kDefault, {{"YOT_OS", "mac"}}).str(), t.str());
  // Entries come out sorted whatever order they were given in, and the value "1=1" is printed
  // without quoting.
  EXPECT_EQ(Request::make(t, kDefault, {{"B", "2"}, {"A", "1=1"}}).str(),
            "@r//a:b[x,y] {A=1=1, B=2}");
}

TEST(RequestTest, ParseRoundTrip) {
  // The values hold what could upset decoding: extra "=" signs, an empty value, an empty argument.
  // "FLAGS=-DX=1 -DY==" survives because each piece is cut at its first "=" only.
  const Request cases[] = {
      Request::make(kFooBar, kDefault, {}),
      Request::make(kFooBar, kDefault, {{"CC", "clang"}, {"FLAGS", "-DX=1 -DY=="}, {"E", ""}}),
      Request::make(Target{"ext/zlib", "", "gen~test", {"", "a b"}}, kDefault,
                    {{"YOT_MODE", ""}, {"YOT_OS", "mac"}, {"Z", "z"}}),
  };
  for (const Request& r : cases) {
    // The key list must match the one the requests were built with; otherwise pairs would move
    // between variant and context.
    auto got = Request::parse(r.encode(), kKeys);
    ASSERT_TRUE(got) << quote(r.encode()) << ": " << got.error().message();
    EXPECT_EQ(got->target, r.target);
    EXPECT_EQ(got->variant, r.variant);
    EXPECT_EQ(got->config_ctx, r.config_ctx);
    EXPECT_EQ(got->encode(), r.encode());
  }
}

TEST(RequestTest, ParseUsesTheKeyListInForce) {
  // Pairs of keys the list lacks land in the context; keys the encoding
  // lacks take their defaults.
  auto got =
      Request::parse("//a:b\x1eYOT_ARCH=arm\x1fYOT_OS=mac\x1fYOT_MODE=opt", {"YOT_OS", "BOARD"});
  ASSERT_TRUE(got) << got.error().message();
  // The string covers just the listed keys: YOT_OS comes from the encoding, while BOARD is absent
  // there and defaults to empty, hence the trailing dash.
  EXPECT_EQ(got->variant.str(), "mac-");
  EXPECT_EQ(got->config_ctx, (ConfigMap{{"YOT_ARCH", "arm"}, {"YOT_MODE", "opt"}}));

  // No 0x1E at all: a target with the default variant.
  got = Request::parse("//a:b\x1fz", kKeys);
  ASSERT_TRUE(got) << got.error().message();
  // Without 0x1E the whole text is the target part, so the 0x1F introduces the argument "z" and
  // not a configuration entry.
  EXPECT_EQ(got->target, (Target{"", "a", "b", {"z"}}));
  EXPECT_EQ(got->variant, kDefault);
  EXPECT_TRUE(got->config_ctx.empty());
}

TEST(RequestTest, ParseFailsOnlyOnTheTarget) {
  auto got = Request::parse("//a\x1eYOT_OS=mac", kKeys);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid target \"//a\": missing ':'");
  got = Request::parse("//../x:y\x1e", kKeys);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "invalid target \"//../x:y\": package has a \"..\" path element");
  // Malformed configuration pieces never fail.
  EXPECT_TRUE(Request::parse("//a:b\x1e\x1f=\x1fnoeq\x1f\x1e", kKeys));
}

TEST(RequestTest, DecodeConfig) {
  EXPECT_TRUE(decode_config("").empty());
  // The second A replaces the first, B without "=" gets an empty value, and "=v" is stored under
  // the empty key. The literals are split because B and A are hex digits.
  EXPECT_EQ(decode_config("A=1\x1f"
                          "B\x1f"
                          "A=2=3\x1f=v"),
            (ConfigMap{{"A", "2=3"}, {"B", ""}, {"", "v"}}));
  EXPECT_EQ(encode_config({}), "");
  // Keys sort by byte value, so the uppercase B precedes both lowercase keys.
  EXPECT_EQ(encode_config({{"b", "2"}, {"B", "1"}, {"a", "x=y"}}),
            "B=1\x1f"
            "a=x=y\x1f"
            "b=2");
}

TEST(RequestTest, Paths) {
  struct Case {
    Target target;
    std::string want_dir;
  };
  // The root package adds no path element, and each level of a nested repository gets its own "@"
  // directory. Arguments appear only as a hash after "+".
  const Case cases[] = {
      {{"", "lib/foo", "bar", {}}, "/p/.yot/v/linux-x64-debug/lib/foo/bar"},
      {{"", "", "gen", {}}, "/p/.yot/v/linux-x64-debug/gen"},
      {{"ext/zlib", "src", "gen", {}}, "/p/.yot/v/linux-x64-debug/@ext/@zlib/src/gen"},
      {{"", "a", "t", {"-O2", "x"}},
       "/p/.yot/v/linux-x64-debug/a/t+"
       "02f25818465354b94ef2ec6a6344891573ced02ab9ff375055106469a679e78e"},
  };
  for (const Case& c : cases) {
    // The CC entry is there to show that context leaves every path unchanged.
    Request r = Request::make(c.target, kDefault, {{"CC", "x"}});
    EXPECT_EQ(r.target_dir("/p/.yot"), c.want_dir);
    EXPECT_EQ(r.out_dir("/p/.yot"), c.want_dir + "/out");
    EXPECT_EQ(r.stamp_file("/p/.yot"), c.want_dir + "/stamp");
    EXPECT_EQ(r.build_info_file("/p/.yot"), c.want_dir + "/buildinfo");
    EXPECT_EQ(r.deep_info_file("/p/.yot"), c.want_dir + "/buildinfo-deep");
    EXPECT_EQ(r.lock_file("/p/.yot"), c.want_dir + "/lock");
  }
}

}  // namespace
}  // namespace yot
