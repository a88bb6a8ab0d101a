/*
 * Checks the exact text that trace keys and stamps are hashed from, and which edits to a record
 * change them. Small BuildInfo records, mostly variations of hello_info, go through
 * compute_trace_key, compute_stamp and the two wrappers. The results are compared with hash_bytes
 * of a text spelled out by hand, or with each other. A change to a line's wording, the order of
 * line groups or the sorting therefore fails here, as it would also give different keys for
 * unchanged inputs.
 */
#include "metadata/trace_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/hash.h"

namespace yot {
namespace {

// compute_stamp returns this text or copies it into the "out" line without parsing it, so it need
// not be hexadecimal.
const std::string kTree(64, 't');
const std::string kB = "build-stamp-1";

// No values are given, and the expected texts rely on the defaults: linux, x64 and debug, in this
// key order. They also appear joined as "linux-x64-debug" in front of each dependency's target.
Variant default_variant() { return Variant::make({"YOT_OS", "YOT_ARCH", "YOT_MODE"}, {}); }

// The encoded form may carry arguments after 0x1f, as one dependency below does. EXPECT is used
// because the ASSERT macros only work in functions that return void.
Request request(std::string_view encoded_target) {
  auto t = parse_target(encoded_target);
  EXPECT_TRUE(t.has_value()) << encoded_target;
  return Request::make(*t, default_variant(), {});
}

// The shallow record of //app:hello used by most cases below.
BuildInfo hello_info() {
  BuildInfo info;
  info.request = request("//app:hello");
  // Recorded out of key order on purpose: hello.do comes first here but second in the hashed text,
  // so a missing sort would show.
  info.sources = {{"/p/app/hello.do", "H2", false}, {"/p/app/hello.c", "H1", false}};
  // The fields are key, offered default and value. Only "CC" and "clang" reach the hash.
  info.configs = {{"CC", "cc", "clang"}};
  info.targets = {{request("//lib:util"), "S", false}};
  info.tree_hash = kTree;
  return info;
}

TEST(TraceKeyTest, WorkedExample) {
  // The word "target" opens two kinds of line: the first names the request's own target, the last
  // a dependency with its stamp. The groups keep a fixed order (target, yot, variant, src, glob,
  // config, target), and sorting happens only within a group.
  std::string text =
      "target //app:hello\n"
      "yot B\n"
      "variant YOT_OS linux\n"
      "variant YOT_ARCH x64\n"
      "variant YOT_MODE debug\n"
      "src /p/app/hello.c H1\n"
      "src /p/app/hello.do H2\n"
      "config CC clang\n"
      "target linux-x64-debug\x1e//lib:util S\n";
  BuildInfo info = hello_info();
  EXPECT_EQ(compute_trace_key(info.request.target, info.request.variant, "B", info.sources,
                              info.globs, info.configs, info.targets),
            hash_bytes(text));
  EXPECT_EQ(trace_key_from_build_info(info, "B"), hash_bytes(text));
  // Nothing is forwarded, so the stamp is the tree hash.
  EXPECT_EQ(compute_stamp(kTree, info), kTree);
}

// With a portable root, two checkouts at different paths (whose paths
// below the root sort differently against a path outside it) compute the
// same keys and stamps; paths outside the root, and paths that only start
// with the root's text, count as they are.
TEST(TraceKeyTest, PortablePathsAreRelativeToTheRoot) {
  auto checkout = [](const std::string& root) {
    BuildInfo info = hello_info();
    // hello.c is forwarded so that the stamp depends on a path below the root; with nothing
    // forwarded both checkouts would get the bare tree hash. The last path shares the root's text
    // but goes on with "x" instead of "/", so it stays unchanged.
    info.sources = {{root + "/app/hello.do", "H2", false},
                    {root + "/app/hello.c", "H1", true},
                    {"/m/include/stdio.h", "H3", false},
                    {root + "x/elsewhere.c", "H4", false}};
    info.globs = {{root + "/app/*.h", "G", false}};
    return info;
  };
  BuildInfo a = checkout("/a/p");
  BuildInfo b = checkout("/b/c/p");
  // They differ in what lies outside the root ("/a/px", "/b/c/px").
  EXPECT_NE(trace_key_from_build_info(a, kB, "/a/p"), trace_key_from_build_info(b, kB, "/b/c/p"));
  // Now the records differ only below their roots. As recorded, "/a/px/elsewhere.c" sorts after
  // "/a/p/app/hello.c" in a but before "/b/c/p/app/hello.c" in b. The keys agree only because
  // sorting uses the portable form, where "@root/..." follows every path starting with "/" in
  // both.
  b.sources[3].path = "/a/px/elsewhere.c";
  EXPECT_EQ(trace_key_from_build_info(a, kB, "/a/p"), trace_key_from_build_info(b, kB, "/b/c/p"));
  EXPECT_EQ(compute_stamp(kTree, a, "/a/p"), compute_stamp(kTree, b, "/b/c/p"));
  // Off: exactly the keys as before, which differ between the checkouts.
  EXPECT_EQ(trace_key_from_build_info(a, kB, ""), trace_key_from_build_info(a, kB));
  EXPECT_NE(trace_key_from_build_info(a, kB), trace_key_from_build_info(b, kB));
  EXPECT_NE(compute_stamp(kTree, a), compute_stamp(kTree, b));

  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // For "/a/p" nothing is left after the root, which gives "@root" alone. For "/a/px" the rest is
  // "x", with no "/" in front, so the path is kept. "a/p/x" lacks the leading slash and never
  // matches.
  const Case cases[] = {
      {"/a/p/x.c", "@root/x.c"}, {"/a/p", "@root"},  {"/a/px", "/a/px"},
      {"/m/x.h", "/m/x.h"},      {"a/p/x", "a/p/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(portable_path(c.path, "/a/p"), c.want) << c.path;
  // An empty root needs its own check: every path starts with the empty text, so this one would
  // otherwise become "@root/a/p/x.c".
  EXPECT_EQ(portable_path("/a/p/x.c", ""), "/a/p/x.c");
}

TEST(TraceKeyTest, HashesGlobsAndTargetKeysWithArguments) {
  Target t{"ext", "cc", "gcc", {"-O2", "x"}};
  Variant v = Variant::make({"M"}, {{"M", "opt"}});
  std::vector<GlobDep> globs = {{"b/*", "G2", true}, {"a/*", "G1", false}};
  // The literal is split after \x1f because a hex escape takes in all hex digits that follow, and
  // the "a" of "arg" is one.
  std::vector<TargetDep> targets = {{request("//z:z"), "S2", false},
                                    {request("//a:a\x1f"
                                             "arg"),
                                     "S1", true}};
  std::string text = "target " + t.key() +
                     "\n"
                     "yot B\n"
                     "variant M opt\n"
                     "glob a/* G1\n"
                     "glob b/* G2\n"
                     "target linux-x64-debug\x1e//a:a\x1f"
                     "arg S1\n"
                     "target linux-x64-debug\x1e//z:z S2\n";
  // One glob and one target are forwarded, yet their lines look like the others: the trace key
  // covers every entry and ignores the flag.
  EXPECT_EQ(compute_trace_key(t, v, "B", {}, globs, {}, targets), hash_bytes(text));
  // The lists passed in stay as they were.
  EXPECT_EQ(globs[0].pattern, "b/*");
  EXPECT_EQ(targets[0].stamp, "S2");
}

TEST(TraceKeyTest, StampCoversForwardedEntriesSorted) {
  BuildInfo info = hello_info();
  // "/m" is not forwarded and must be absent from the text, while "/z" and "/a" must swap places.
  info.sources = {{"/z", "HZ", true}, {"/m", "HM", false}, {"/a", "HA", true}};
  info.globs = {{"*.h", "G", true}};
  info.targets = {{request("//lib:util"), "S", true}, {request("//lib:b"), "SB", true}};
  std::string text = "out " + kTree +
                     "\n"
                     "forward-src /a HA\n"
                     "forward-src /z HZ\n"
                     "forward-glob *.h G\n"
                     "forward linux-x64-debug\x1e//lib:b SB\n"
                     "forward linux-x64-debug\x1e//lib:util S\n";
  EXPECT_EQ(compute_stamp(kTree, info), hash_bytes(text));
}

TEST(TraceKeyTest, WhatChangesTheKeysAndWhatDoesNot) {
  const BuildInfo base = hello_info();
  const std::string key = trace_key_from_build_info(base, kB);
  // hello_info forwards nothing, so this is kTree itself, and edits to hashes or values cannot
  // move it.
  const std::string stamp = compute_stamp(kTree, base);

  struct Case {
    const char* what;
    void (*edit)(BuildInfo&);
    bool key_changes;
    bool stamp_changes;
  };
  // Forwarding a source changes only the stamp, since the trace key hashes its path and hash but
  // not the flag. Variant order changes the key because pairs are hashed unsorted.
  const Case cases[] = {
      {"config default", [](BuildInfo& i) { i.configs[0].default_value = "gcc"; }, false, false},
      {"config value", [](BuildInfo& i) { i.configs[0].value = "gcc"; }, true, false},
      {"source order", [](BuildInfo& i) { std::ranges::reverse(i.sources); }, false, false},
      {"forward a source", [](BuildInfo& i) { i.sources[0].forward = true; }, false, true},
      {"source hash", [](BuildInfo& i) { i.sources[0].hash = "H9"; }, true, false},
      {"target stamp", [](BuildInfo& i) { i.targets[0].stamp = "S9"; }, true, false},
      {"variant pair order",
       [](BuildInfo& i) {
         i.request.variant = Variant::make({"YOT_ARCH", "YOT_OS", "YOT_MODE"}, {});
       },
       true, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from carrying over into the next.
    BuildInfo edited = base;
    c.edit(edited);
    EXPECT_EQ(trace_key_from_build_info(edited, kB) != key, c.key_changes) << c.what;
    EXPECT_EQ(compute_stamp(kTree, edited) != stamp, c.stamp_changes) << c.what;
  }
}

TEST(TraceKeyTest, ReorderingEveryListKeepsTheKey) {
  BuildInfo info = hello_info();
  // Each list ends up with two entries, so each reversal below really changes the order. The keys
  // within a list differ; entries with equal keys would stay in recorded order under the stable
  // sort.
  info.globs = {{"b", "1", false}, {"a", "2", false}};
  info.configs.push_back({"AA", "", "v"});
  info.targets.push_back({request("//a:a"), "S0", false});
  std::string key = trace_key_from_build_info(info, kB);
  std::ranges::reverse(info.sources);
  std::ranges::reverse(info.globs);
  std::ranges::reverse(info.configs);
  std::ranges::reverse(info.targets);
  EXPECT_EQ(trace_key_from_build_info(info, kB), key);
}

TEST(TraceKeyTest, BuildStampChangesEveryTraceKey) {
  BuildInfo info = hello_info();
  DeepBuildInfo deep;
  deep.sources = info.sources;
  EXPECT_NE(trace_key_from_build_info(info, "v1"), trace_key_from_build_info(info, "v2"));
  EXPECT_NE(trace_key_from_deep_build_info(info.request, deep, "v1"),
            trace_key_from_deep_build_info(info.request, deep, "v2"));
}

TEST(TraceKeyTest, DeepKeyIgnoresTargetsButCoversTheirInputs) {
  BuildInfo info = hello_info();
  DeepBuildInfo deep;
  deep.sources = info.sources;
  deep.configs = info.configs;
  const std::string deep_key = trace_key_from_deep_build_info(info.request, deep, kB);
  // The deep key equals a plain trace key with an empty target list, so the stamp "S" of
  // //lib:util plays no part in it.
  EXPECT_EQ(deep_key, compute_trace_key(info.request.target, info.request.variant, kB, info.sources,
                                        {}, info.configs, {}));

  // A dependency's input, merged into the deep record, changes the key.
  deep.union_with({{"/p/lib/util.c", "HU", false}}, {}, {});
  EXPECT_NE(trace_key_from_deep_build_info(info.request, deep, kB), deep_key);
}

}  // namespace
}  // namespace yot
