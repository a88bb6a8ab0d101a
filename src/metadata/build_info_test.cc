/*
 * Pins down the line-based text form of a build record: sample records are written and compared
 * byte for byte, read back, and hand-written text is fed to the reader for the edge cases. The
 * deep form, which carries just source, glob and config lines, has its own writer and a reader
 * that fills an out parameter. Merging of input sets and prefix replacement on the raw text are
 * checked as well. Within a line, 0x1e ends the label and its arguments, and 0x1f separates
 * arguments, key=value pairs, and a config's default from its value. The tests share only the
 * constants and helpers at the top, so their order does not matter.
 */
#include "metadata/build_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lines.h"

namespace yot {
namespace {

// The three fillers differ from each other, so a hash or stamp written in the wrong place changes
// the expected text.
const std::string kH1(64, '1');
const std::string kH2(64, '2');
const std::string kS(64, 'a');

// No values are passed for the three keys; the texts expected below rely on them coming out as
// linux, x64 and debug.
Variant default_variant() { return Variant::make({"YOT_OS", "YOT_ARCH", "YOT_MODE"}, {}); }

// A caller that names no variant gets the three default keys, so its encoded request carries three
// YOT_ pairs even when `config` is empty.
Request request(std::string_view encoded_target, const ConfigMap& config = {},
                const Variant& variant = default_variant()) {
  auto t = parse_target(encoded_target);
  EXPECT_TRUE(t.has_value()) << encoded_target;
  return Request::make(*t, variant, config);
}

// A record that uses every line kind, with the awkward values the format
// has to carry: a path with spaces, a request with arguments and a config
// context, an empty config value.
BuildInfo sample_info() {
  BuildInfo info;
  // The literal is split after \x1f because a hex escape swallows every hex digit that follows,
  // and the "a" of "a b" is one. The expected texts below split before "CC" and "clang" for the
  // same reason.
  info.request = request(
      "//app:hello\x1f"
      "a b");
  info.sources = {{"/p/app/my file.c", kH1, false}, {"/p/app/hello.do", kH2, true}};
  // One target is forwarded and has its own config, the other has neither; the forwards-only test
  // depends on exactly one of them being left.
  info.targets = {{request("//lib:util", {{"CC", "clang"}}), kS, true},
                  {request("@ext//z:z"), kH1, false}};
  info.globs = {{"/p/app/*.h", kH2, false}};
  // The fields are name, default and value, so EMPTY has the default "x" and an empty value, which
  // is written as "x" followed by a bare 0x1f.
  info.configs = {{"CC", "cc", "clang"}, {"EMPTY", "x", ""}};
  info.tree_hash = kH2;
  return info;
}

TEST(BuildInfoTest, WritesEveryLineKindInOrder) {
  std::string text;
  write_build_info(text, sample_info());
  // The variant_keys line has to come first, since it decides how the pairs of the lines after it
  // are split. It keeps the order in which the keys were given (OS, ARCH, MODE), while the pairs
  // inside a request are sorted by name, with config pairs such as CC mixed in among them.
  std::string want =
      "variant_keys YOT_OS YOT_ARCH YOT_MODE\n"
      "request //app:hello\x1f"
      "a b\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux\n"
      "src " +
      kH1 +
      " /p/app/my file.c\n"
      "src " +
      kH2 +
      " /p/app/hello.do forward\n"
      "target " +
      kS +
      " //lib:util\x1e"
      "CC=clang\x1fYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux forward\n"
      "target " +
      kH1 +
      " @ext//z:z\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux\n"
      "glob " +
      kH2 +
      " /p/app/*.h\n"
      "config CC cc\x1f"
      "clang\n"
      "config EMPTY x\x1f\n"
      "tree-hash " +
      kH2 + "\n";
  EXPECT_EQ(text, want);
}

TEST(BuildInfoTest, RoundTripKeepsRequestListsAndTreeHash) {
  BuildInfo in = sample_info();
  std::string text;
  write_build_info(text, in);
  auto out = read_build_info(text);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->request.encode(), in.request.encode());
  // Equal encodings alone would not prove this: encode() merges variant and config pairs into one
  // list, so a pair that landed on the wrong side would still encode the same. The targets'
  // config_ctx is compared below for that reason.
  EXPECT_EQ(out->request.variant, in.request.variant);
  EXPECT_EQ(out->sources, in.sources);
  EXPECT_EQ(out->globs, in.globs);
  EXPECT_EQ(out->configs, in.configs);
  ASSERT_EQ(out->targets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out->targets[i].request.encode(), in.targets[i].request.encode());
    EXPECT_EQ(out->targets[i].request.config_ctx, in.targets[i].request.config_ctx);
    EXPECT_EQ(out->targets[i].stamp, in.targets[i].stamp);
    EXPECT_EQ(out->targets[i].forward, in.targets[i].forward);
  }
  EXPECT_EQ(out->tree_hash, in.tree_hash);
}

TEST(BuildInfoTest, ReadingForwardsOnlySkipsTheOtherTargetLines) {
  BuildInfo in = sample_info();
  std::string text;
  write_build_info(text, in);
  auto out = read_build_info(text, BuildInfoPart::kForwardedTargetsOnly);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->request.encode(), in.request.encode());
  // The filter applies to target lines alone: the source that is not forwarded is still here.
  EXPECT_EQ(out->sources, in.sources);
  EXPECT_EQ(out->tree_hash, in.tree_hash);
  ASSERT_EQ(out->targets.size(), 1u);
  EXPECT_EQ(out->targets[0].request.encode(), in.targets[0].request.encode());
  EXPECT_TRUE(out->targets[0].forward);
  // A skipped line is not parsed, so it cannot fail the read; a parsed
  // one still does.
  EXPECT_TRUE(read_build_info("target s1 bad\n", BuildInfoPart::kForwardedTargetsOnly));
  EXPECT_FALSE(read_build_info("target s1 bad\n"));
}

TEST(BuildInfoTest, VariantWithoutKeysWritesNoKeysLineAndTargetsGetContext) {
  BuildInfo in;
  // An empty Variant has no keys, so there is no variant_keys line to write, yet the request still
  // ends in 0x1e with no pairs after it.
  in.request = request("//a:b", {}, Variant());
  in.targets = {{request("//c:d"), kS, false}};
  std::string text;
  write_build_info(text, in);
  EXPECT_EQ(text, "request //a:b\x1e\ntarget " + kS +
                      " //c:d\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux\n");

  auto out = read_build_info(text);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->request.variant.pairs().empty());
  EXPECT_TRUE(out->request.config_ctx.empty());
  ASSERT_EQ(out->targets.size(), 1u);
  // With no key list in force every pair of the target lands in its context.
  EXPECT_TRUE(out->targets[0].request.variant.pairs().empty());
  EXPECT_EQ(out->targets[0].request.config_ctx,
            (ConfigMap{{"YOT_ARCH", "x64"}, {"YOT_MODE", "debug"}, {"YOT_OS", "linux"}}));
}

TEST(BuildInfoTest, VariantKeysLineGovernsTheLinesAfterIt) {
  // The same two pairs stand before and after the key list. Before it, both go to the config
  // context; after it, M=x moves to the variant and N=y stays. The doubled space and the tab
  // around M must not produce extra or altered keys.
  auto out = read_build_info(
      "target s1 //a:a\x1eM=x\x1fN=y\n"
      "variant_keys  M\t\n"
      "target s2 //b:b\x1eM=x\x1fN=y\n");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->targets.size(), 2u);
  EXPECT_EQ(out->targets[0].request.variant.str(), "");
  EXPECT_EQ(out->targets[0].request.config_ctx, (ConfigMap{{"M", "x"}, {"N", "y"}}));
  EXPECT_EQ(out->targets[1].request.variant.str(), "x");
  EXPECT_EQ(out->targets[1].request.config_ctx, (ConfigMap{{"N", "y"}}));
}

TEST(BuildInfoTest, ReadsFieldsAsCutAtSpaces) {
  struct Case {
    std::string line;
    SourceDep want;
  };
  // The hash runs to the first space and the rest is the path, from which one trailing " forward"
  // is cut. The space belongs to that marker: in "h  forward" the rest is " forward", leaving an
  // empty path, but in "h forward" the rest is "forward", which is itself the path. A carriage
  // return at the end of the line is dropped.
  const std::vector<Case> cases = {
      {"src h /p/a b", {"/p/a b", "h", false}},
      {"src h /p/x forward", {"/p/x", "h", true}},
      // A path that itself ends in " forward" cannot be told apart.
      {"src h /p/x forward forward", {"/p/x forward", "h", true}},
      {"src h  forward", {"", "h", true}},
      {"src h forward", {"forward", "h", false}},
      {"src honly", {"", "honly", false}},
      {"src ", {"", "", false}},
      {"src h /p/crlf\r", {"/p/crlf", "h", false}},
  };
  for (const Case& c : cases) {
    auto out = read_build_info(c.line);
    ASSERT_TRUE(out.has_value()) << c.line;
    ASSERT_EQ(out->sources.size(), 1u) << c.line;
    EXPECT_EQ(out->sources[0], c.want) << c.line;
  }
}

TEST(BuildInfoTest, ReadsConfigGlobAndTreeHashLines) {
  // The name ends at the first space and the default at the first 0x1f, so a later 0x1f or an "="
  // stays in the value. Without a 0x1f the whole rest is the default and the value is empty, which
  // reads the same as a 0x1f with nothing after it.
  auto out = read_build_info(
      "config K d\x1fv=1\x1fw\n"
      "config NOSEP all of it\n"
      "config ONLYKEY\n"
      "config E d\x1f\n"
      "glob g a b/*.c forward\n"
      "tree-hash t");  // a final line without newline counts
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->configs, (std::vector<ConfigDep>{{"K", "d", "v=1\x1fw"},
                                                  {"NOSEP", "all of it", ""},
                                                  {"ONLYKEY", "", ""},
                                                  {"E", "d", ""}}));
  EXPECT_EQ(out->globs, (std::vector<GlobDep>{{"a b/*.c", "g", true}}));
  EXPECT_EQ(out->tree_hash, "t");
}

TEST(BuildInfoTest, SkipsUnknownAndSpacelessLines) {
  // A kind counts only with a space after it: "src" alone is ignored, whereas "src " in the field
  // cases above gives an entry with empty fields. Unknown kinds are passed over without an error.
  auto out = read_build_info("junk\n\nfuture-kind x y\nsrc\ntree-hash\nsrc h /p\n");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->sources, (std::vector<SourceDep>{{"/p", "h", false}}));
  EXPECT_EQ(out->tree_hash, "");
  // No request line: the record's request is the empty one.
  EXPECT_EQ(out->request.target, Target{});
  EXPECT_TRUE(out->request.variant.pairs().empty());
}

TEST(BuildInfoTest, BadRequestFailsWithoutRecord) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The second text has a good source line before the bad target, and the caller still gets just
  // the error. In the third, "s" is taken as the stamp and the missing request is parsed as an
  // empty label, hence the quotes with nothing between them.
  const std::vector<Case> cases = {
      {"request a:b\x1e\n",
       "bad request in buildinfo: invalid target \"a:b\": must start with // or @repo//"},
      {"src h /p\ntarget s //a\n", "bad request in buildinfo: invalid target \"//a\": missing ':'"},
      {"target s\n",
       "bad request in buildinfo: invalid target \"\": must start with // or @repo//"},
  };
  for (const Case& c : cases) {
    auto out = read_build_info(c.text);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(BuildInfoTest, LineTooLongEndsReading) {
  // "src h " takes 6 bytes, so the line is exactly kMaxLineBytes long; the newline is not counted.
  // The "y" added further down puts it one byte over.
  std::string longest(kMaxLineBytes - 6, 'x');  // "src h " + this is the limit
  auto ok = read_build_info("src h " + longest + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->sources[0].path, longest);

  auto bad = read_build_info("src h " + longest + "y\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), line_too_long_error().message());
}

TEST(DeepBuildInfoTest, WritesAndReadsOnlyInputLines) {
  DeepBuildInfo in;
  in.sources = {{"/p/a b", kH1, true}};
  in.globs = {{"*.c", kH2, false}};
  in.configs = {{"CC", "cc", ""}};
  std::string text;
  write_deep_build_info(text, in);
  EXPECT_EQ(text, "src " + kH1 + " /p/a b forward\nglob " + kH2 + " *.c\nconfig CC cc\x1f\n");

  DeepBuildInfo out;
  // Both "//bad" labels lack a ':' and would fail read_build_info. The deep reader does not parse
  // request or target lines, so they are skipped like the unknown "x" line.
  ASSERT_TRUE(read_deep_build_info(
                  "request //bad\ntarget s //bad\ntree-hash t\nvariant_keys A\nx\n" + text, &out)
                  .has_value());
  EXPECT_EQ(out.sources, in.sources);
  EXPECT_EQ(out.globs, in.globs);
  EXPECT_EQ(out.configs, in.configs);
}

// A name that ends in the forward keyword (or in the word that guards it)
// reads back as written, forwarded or not.
TEST(DeepBuildInfoTest, NamesEndingInTheForwardWordReadBackAsWritten) {
  DeepBuildInfo in;
  in.sources = {{"/p/a forward", kH1, false}, {"/p/b forward", kH1, true},
                {"/p/c plain", kH1, false},   {"/p/d plain", kH1, true},
                {"/p/e", kH1, false},         {"/p/f", kH1, true}};
  in.globs = {{"/p/*.c forward", kH2, false}, {"/p/*.c plain", kH2, true}};
  std::string text;
  write_deep_build_info(text, in);
  // An entry that is not forwarded gets a closing " plain" only if its name ends in one of the two
  // marker words; "/p/e" needs none. As the reader cuts a single marker, "/p/a forward plain"
  // gives back "/p/a forward" unforwarded, and "/p/c plain plain" gives back "/p/c plain".
  EXPECT_EQ(text, "src " + kH1 + " /p/a forward plain\nsrc " + kH1 + " /p/b forward forward\nsrc " +
                      kH1 + " /p/c plain plain\nsrc " + kH1 + " /p/d plain forward\nsrc " + kH1 +
                      " /p/e\nsrc " + kH1 + " /p/f forward\nglob " + kH2 +
                      " /p/*.c forward plain\nglob " + kH2 + " /p/*.c plain forward\n");
  DeepBuildInfo out;
  ASSERT_TRUE(read_deep_build_info(text, &out).has_value());
  EXPECT_EQ(out.sources, in.sources);
  EXPECT_EQ(out.globs, in.globs);
}

TEST(DeepBuildInfoTest, LineTooLongKeepsWhatWasRead) {
  DeepBuildInfo out;
  // This entry must be gone afterwards: the reader resets `out` before it adds anything, even when
  // the read then fails.
  out.sources = {{"/stale", "h", false}};
  auto r = read_deep_build_info(
      "src h /p/a\nconfig K d\x1fv\nsrc h /" + std::string(kMaxLineBytes, 'x') + "\nsrc h /p/b\n",
      &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), line_too_long_error().message());
  // The lines before the long one are kept, and reading stops there, so "/p/b" never arrives.
  EXPECT_EQ(out.sources, (std::vector<SourceDep>{{"/p/a", "h", false}}));
  EXPECT_EQ(out.configs, (std::vector<ConfigDep>{{"K", "d", "v"}}));
}

TEST(InputSetTest, UnionKeepsReceiverEntriesAndSortsByKey) {
  InputSet mine;
  mine.sources = {{"b", "hb", false}, {"a", "ha", false}};
  mine.globs = {{"g2", "x", false}};
  mine.configs = {{"Z", "", "1"}};
  // An entry whose key is already present is dropped whole: the incoming "a" changes neither the
  // hash "ha" nor the forward flag. The same goes for "g2" and "Z".
  mine.union_with({{"c", "hc", true}, {"a", "other", true}},
                  {{"g1", "y", false}, {"g2", "z", true}}, {{"A", "", "2"}, {"Z", "", "3"}});
  EXPECT_EQ(mine.sources,
            (std::vector<SourceDep>{{"a", "ha", false}, {"b", "hb", false}, {"c", "hc", true}}));
  EXPECT_EQ(mine.globs, (std::vector<GlobDep>{{"g1", "y", false}, {"g2", "x", false}}));
  EXPECT_EQ(mine.configs, (std::vector<ConfigDep>{{"A", "", "2"}, {"Z", "", "1"}}));
}

TEST(InputSetTest, UnionSortsBytewiseAndAddsNoDuplicates) {
  InputSet mine;
  // Long keys so that the strings live on the heap: appending must not
  // leave the set of present keys pointing at moved storage.
  std::string long_a(40, 'a');
  mine.sources = {{long_a + "\xc3\xa9", "1", false}};
  InputSet more;
  // Fifty entries share ten paths, so duplicates inside the incoming set must collapse too. With
  // "B" and the receiver's own entry that makes 12.
  for (int i = 0; i < 50; ++i)
    more.sources.push_back({long_a + std::to_string(i % 10), "2", false});
  more.sources.push_back({"B", "3", false});
  mine.union_with(more);
  ASSERT_EQ(mine.sources.size(), 12u);
  // Byte order puts capitals before small letters, so "B" precedes the keys that start with "a".
  EXPECT_EQ(mine.sources.front().path, "B");
  EXPECT_EQ(mine.sources[1].path, long_a + "0");
  EXPECT_EQ(mine.sources.back().path, long_a + "\xc3\xa9");  // 0xc3 sorts after ASCII

  // With itself: nothing new, just sorted.
  mine.union_with(mine);
  EXPECT_EQ(mine.sources.size(), 12u);
}

TEST(InputSetTest, UnionOfManyEqualsOneAtATime) {
  // Overlapping sets, each with its own hash for the shared paths, so the
  // kept entry shows whose it is.
  std::vector<InputSet> others(5);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 8; ++j) {
      // Set 0 covers paths 0 to 7, set 1 covers 3 to 10, and later sets wrap round at 11, so
      // together they hold 0 to 10 with many overlaps.
      others[i].sources.push_back(
          {"/p/" + std::to_string((i * 3 + j) % 11), std::to_string(i), false});
    }
    others[i].configs.push_back({"K" + std::to_string(i % 2), "", std::to_string(i)});
  }
  InputSet base;
  base.sources = {{"/p/5", "mine", false}, {"/p/z", "mine", false}};
  // Ours stay even when two share a key: a value looked up with two
  // defaults is two lookups to check.
  base.configs = {{"K1", "", "a"}, {"K1", "d", "b"}};
  InputSet one_by_one = base;
  // The order of the sets matters, because the first one to bring a path or name decides the kept
  // entry; union_with_all must give the same precedence.
  for (const InputSet& o : others) one_by_one.union_with(o);
  InputSet all_at_once = base;
  all_at_once.union_with_all(others);
  EXPECT_EQ(all_at_once.sources, one_by_one.sources);
  EXPECT_EQ(all_at_once.configs, one_by_one.configs);
  EXPECT_EQ(all_at_once.sources.front(), (SourceDep{"/p/0", "0", false}));
  // The index is 6 rather than 5 because "/p/10" sorts between "/p/1" and "/p/2". Set 0 also
  // brings "/p/5", but the receiver's entry wins.
  EXPECT_EQ(all_at_once.sources[6], (SourceDep{"/p/5", "mine", false}));
  EXPECT_EQ(all_at_once.sources.back(), (SourceDep{"/p/z", "mine", false}));
  // K0 comes from set 0, ahead of sets 2 and 4. Sets 1 and 3 add nothing, since K1 is already
  // present, and the receiver's two K1 entries are not collapsed into one.
  EXPECT_EQ(all_at_once.configs,
            (std::vector<ConfigDep>{{"K0", "", "0"}, {"K1", "", "a"}, {"K1", "d", "b"}}));
}

TEST(BuildInfoTest, ForwardedEntriesInStoredOrder) {
  BuildInfo info = sample_info();
  info.sources.push_back({"/a", kH1, true});
  // "/a" would come first if the result were sorted; it stays last because it was added last.
  EXPECT_EQ(info.forwarded_sources(),
            (std::vector<SourceDep>{{"/p/app/hello.do", kH2, true}, {"/a", kH1, true}}));
  EXPECT_TRUE(info.forwarded_globs().empty());
  auto targets = info.forwarded_targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].request.target.name, "util");
}

// How a snapshot carries recorded paths between checkouts: only the path
// fields of source and glob lines change, and only at a whole component.
TEST(BuildInfoTest, ReplacePathPrefixRewritesOnlyInputPaths) {
  const std::string text =
      "request linux\x1e//a:b /a/p/x\n"
      "src h1 /a/p/a/b.c\n"
      "src h2 /a/p forward\n"
      "src h3 /a/px/c.c\n"
      "src h4 /usr/include/a.h plain\n"
      "glob g1 /a/p/a/*.h forward\n"
      "target s //a:c /a/p/y\n"
      "src h5 /a/p/last.c";
  // "/a/px" stays, as the prefix must end at a slash or at the end of the path, and "/a/p" itself
  // becomes plain "@root" with its marker kept. In "/a/p/a/b.c" just the leading part changes. The
  // last line had no newline and gains none.
  EXPECT_EQ(replace_path_prefix(text, "/a/p", "@root"),
            "request linux\x1e//a:b /a/p/x\n"
            "src h1 @root/a/b.c\n"
            "src h2 @root forward\n"
            "src h3 /a/px/c.c\n"
            "src h4 /usr/include/a.h plain\n"
            "glob g1 @root/a/*.h forward\n"
            "target s //a:c /a/p/y\n"
            "src h5 @root/last.c");
  // Going through the placeholder gives the same text as replacing directly, which holds here
  // because no input path starts with "@root" beforehand.
  EXPECT_EQ(replace_path_prefix(replace_path_prefix(text, "/a/p", "@root"), "@root", "/b/c/p"),
            replace_path_prefix(text, "/a/p", "/b/c/p"));
}

}  // namespace
}  // namespace yot
