// The recipe side through real recipes: the environment a recipe runs
// with, and the commands it uses to talk to the engine (need and its
// variants, sources, globs, depfiles, forwards, configuration, variables,
// build ids, tests), with what each prints and what it records.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RecipeCommandsTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  std::string v(std::string_view rel) const { return fmt::format("{}/{}", kVariantDir, rel); }
  // The absolute out path of a request in a variant.
  std::string out_of(std::string_view rel, std::string_view variant = "linux-x64-debug") const {
    return fmt::format("{}/.yot/v/{}/{}/out", real_root(), variant, rel);
  }
  RunResult build(const std::string& label, const RunOptions& opts = {}) {
    RunResult r = run({"build", label}, opts);
    EXPECT_EQ(r.code(), 0) << label << "\n" << r.err;
    return r;
  }
};

// The recipe's own environment, exactly as it was handed to it.
constexpr std::string_view kEnvRecipe = R"sh(#!/bin/sh
tr '\0' '\n' < /proc/$$/environ > "$YOT_OUT/env"
command -v yot > "$YOT_OUT/yot-path"
readlink "$(command -v yot)" > "$YOT_OUT/yot-link"
)sh";

TEST_F(RecipeCommandsTest, EnvironmentHoldsExactlyTheRecipeEntries) {
  write_recipe("e/default.txt.do", kEnvRecipe);
  const RunOptions opts{.env = {"HOME=/home/h", "SHELL=/bin/zsh", "TERM=dumb", "CC=gcc",
                                "YOT_MODE=debug", "PATH=/usr/bin:/bin"}};
  build("//e:conf.txt", opts);

  std::string env = read(".yot-out/e/conf.txt/env");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < env.size();) {
    size_t nl = env.find('\n', pos);
    lines.push_back(env.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::string out = out_of("e/conf.txt");
  const std::string yot_bin = read(".yot-out/e/conf.txt/yot-link");
  ASSERT_EQ(lines.size(), 16u) << env;
  // The staging and scratch directories have fixed names beside `out`.
  EXPECT_EQ(lines[0], "YOT_OUT=" + out + ".stage");
  EXPECT_EQ(lines[1], "YOT_OUT_FINAL=" + out);
  EXPECT_EQ(lines[2], "YOT_TMP=" + out + ".scratch");
  std::smatch m;
  EXPECT_EQ(lines[3], "YOT_ROOT=" + real_root());
  EXPECT_EQ(lines[4], "YOT_T_ROOT=" + real_root());
  EXPECT_EQ(lines[5], "YOT_T_PKG=e");
  EXPECT_EQ(lines[6], "YOT_T_PKG_PATH=" + real_root() + "/e");
  EXPECT_EQ(lines[7], "YOT_T_NAME=conf.txt");
  EXPECT_EQ(lines[8], "YOT_T=//e:conf.txt");
  EXPECT_EQ(lines[9], "YOT_T_STEM=conf");
  EXPECT_EQ(lines[10], "YOT_BIN=" + yot_bin.substr(0, yot_bin.size() - 1));
  EXPECT_TRUE(std::regex_match(
      lines[11],
      std::regex("YOT_SOCK=" + tmp_dir() + "/yot-[0-9]+-" +
                 hash_bytes("linux-x64-debug\x1e//e:conf.txt").substr(0, 12) + "\\.sock")))
      << lines[11];
  // The bin directory with its `yot` link comes first on PATH.
  ASSERT_TRUE(std::regex_match(lines[12], m,
                               std::regex("PATH=(" + tmp_dir() + "/yot-bin-[^/:]+):/usr/bin:/bin")))
      << lines[12];
  EXPECT_EQ(read(".yot-out/e/conf.txt/yot-path"), std::string(m[1]) + "/yot\n");
  EXPECT_EQ(lines[13], "HOME=/home/h");
  EXPECT_EQ(lines[14], "SHELL=/bin/zsh");
  EXPECT_EQ(lines[15], "TERM=dumb");

  // Unset in the engine: present and empty in the recipe.
  build("//e:bare.txt", {.unset = {"HOME", "SHELL", "TERM"}});
  EXPECT_THAT(read(".yot-out/e/bare.txt/env"), HasSubstr("\nHOME=\nSHELL=\nTERM=\n"));

  // A plain default recipe matches the whole base name; an exact one none.
  write_recipe("e/default.test.do", kEnvRecipe);
  write_recipe("e/exact.txt.do", kEnvRecipe);
  build("//e:plain.gz~test");
  build("//e:exact.txt");
  EXPECT_THAT(read(".yot-out/e/plain.gz~test/env"), HasSubstr("\nYOT_T_STEM=plain.gz\n"));
  EXPECT_THAT(read(".yot-out/e/plain.gz~test/env"), HasSubstr("\nYOT_T_NAME=plain.gz~test\n"));
  EXPECT_THAT(read(".yot-out/e/exact.txt/env"), HasSubstr("\nYOT_T_STEM=\n"));

  // Configuration passed down by a requester adds its entries; variant keys
  // select the variant instead and never show up.
  write_recipe("e/parent.do", R"sh(#!/bin/sh
set -e
yot need -c CC=clang -c YOT_MODE=release -c OPT=2 :ctx.txt > "$YOT_OUT/dir"
)sh");
  build("//e:parent");
  EXPECT_EQ(read(".yot-out/e/parent/dir"), out_of("e/ctx.txt", "linux-x64-release") + "\n");
  std::string ctx = read(".yot/v/linux-x64-release/e/ctx.txt/out/env");
  EXPECT_THAT(ctx, HasSubstr("\nTERM="));
  EXPECT_TRUE(ctx.ends_with("\nCC=clang\nOPT=2\n") || ctx.ends_with("\nOPT=2\nCC=clang\n")) << ctx;
  EXPECT_THAT(ctx, Not(HasSubstr("YOT_MODE")));
  EXPECT_THAT(ctx, Not(HasSubstr("YOT_OS")));
}

TEST_F(RecipeCommandsTest, NeedBuildsInParallelAndPrintsInArgumentOrder) {
  // slow finishes only after fast has been built and recorded: a need that
  // built one after the other would make it give up. Once fast's last file
  // is there, slow waits for the engine to go idle, which it does only
  // after fast's reply has reached the session.
  write_recipe("n/slow.do", recipe_with_waits(R"sh(
done="$YOT_ROOT/.yot/v/linux-x64-debug/n/fast/buildinfo-deep"
if wait_until test -e "$done"; then
  wait_until engine_idle
  echo saw-fast > "$YOT_OUT/f"
else
  echo alone > "$YOT_OUT/f"
fi
)sh"));
  write_recipe("n/fast.do", "#!/bin/sh\ntouch \"$YOT_ROOT/fast-ran\"\n");
  write_recipe("n/top.do", "#!/bin/sh\nset -e\nyot need :slow //n:fast > \"$YOT_OUT/dirs\"\n");

  build("//n:top");
  EXPECT_EQ(read(".yot-out/n/top/dirs"), out_of("n/slow") + "\n" + out_of("n/fast") + "\n");
  EXPECT_EQ(read(v("n/slow/out/f")), "saw-fast\n");
  // Dependencies are recorded in the order the recipe named them, not in
  // the order they completed.
  std::string info = read(v("n/top/buildinfo"));
  size_t fast = info.find("//n:fast\x1e");
  size_t slow = info.find("//n:slow\x1e");
  ASSERT_NE(fast, std::string::npos) << info;
  ASSERT_NE(slow, std::string::npos) << info;
  EXPECT_LT(slow, fast);
}

// A failed need tells the recipe the first line of the engine's error,
// whatever lines follow it.
TEST_F(RecipeCommandsTest, NeedFailureTellsTheRecipeItsFirstLine) {
  write_recipe(
      "n/probe.do",
      "#!/bin/sh\nyot need //a:missing 2> \"$YOT_OUT/err\"\necho $? > \"$YOT_OUT/code\"\n");
  build("//n:probe");
  EXPECT_EQ(read(".yot-out/n/probe/err"), "yot: no recipe for //a:missing; searched:\n");
  EXPECT_EQ(read(".yot-out/n/probe/code"), "1\n");
}

// Standard output kept as a file of the output (a list of targets) that
// cannot be written fails the build instead of committing the output
// without it.
TEST_F(RecipeCommandsTest, KeptOutputThatCannotBeWrittenFailsTheBuild) {
  write_recipe("k/list.do", "#!/bin/sh\necho a\n");
  build("//k:list");
  const std::string before = read(v("k/list/out/list"));
  ASSERT_EQ(before, "a\n");
  // The recipe leaves a directory where the list must go.
  write_recipe("k/list.do", "#!/bin/sh\nmkdir \"$YOT_OUT/list\"\necho a\necho b\n");
  RunResult r = run({"build", "//k:list"});
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("  //k:list: keep standard output: open "));
  EXPECT_THAT(r.err, HasSubstr("/list: is a directory\n"));
  // Nothing was committed: an output still there is the earlier one.
  if (exists(v("k/list/out"))) {
    EXPECT_EQ(read(v("k/list/out/list")), before);
  }
}

TEST_F(RecipeCommandsTest, NeedToolAndOverridesChooseTheVariant) {
  write_recipe("n/gen.do", "#!/bin/sh\nyot config-get YOT_OS YOT_ARCH YOT_MODE > \"$YOT_OUT/v\"\n");
  write_recipe("n/default.do", R"sh(#!/bin/sh
set -e
d=$(yot "$@" :gen)
echo "$d" > "$YOT_OUT/dir"
cp "$d/v" "$YOT_OUT/v"
)sh");
  struct Case {
    std::vector<std::string> args;
    std::string variant;
    std::string values;
  };
  const Case cases[] = {
      {{"need-tool"}, "linux-x64-release", "YOT_OS=linux\nYOT_ARCH=x64\nYOT_MODE=release\n"},
      {{"need-tool", "-c", "YOT_MODE=debug"},
       "linux-x64-debug",
       "YOT_OS=linux\nYOT_ARCH=x64\nYOT_MODE=debug\n"},
      {{"need", "-c", "YOT_OS=arm64"},
       "arm64-x64-debug",
       "YOT_OS=arm64\nYOT_ARCH=x64\nYOT_MODE=debug\n"},
      {{"need"}, "linux-x64-debug", "YOT_OS=linux\nYOT_ARCH=x64\nYOT_MODE=debug\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> words = {"build", fmt::format("//n:t{}", n++), "--"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    RunResult r = run(words);
    ASSERT_EQ(r.code(), 0) << r.err;
    std::string dir =
        read(".yot-out/n/" + words[1].substr(4) + "+" +
             hash_bytes(fmt::format("{}", fmt::join(c.args, std::string(1, '\0')))) + "/dir");
    EXPECT_EQ(dir, out_of("n/gen", c.variant) + "\n") << c.args[0];
    EXPECT_EQ(read(".yot/v/" + c.variant + "/n/gen/out/v"), c.values) << c.variant;
  }
}

TEST_F(RecipeCommandsTest, NeedSubmitAndAwait) {
  write_recipe("s/default.do", "#!/bin/sh\necho \"$YOT_T_NAME\" > \"$YOT_OUT/f\"\n");
  write_recipe("s/bad.do", "#!/bin/sh\nexit 9\n");
  write_recipe("s/top.do", R"sh(#!/bin/sh
a=$(yot need-submit :x)
b=$(yot need-submit :y)
echo "$a $b" > "$YOT_OUT/ids"
yot need-await "$b" "$a" > "$YOT_OUT/dirs"
yot need-await "$a" 2> "$YOT_OUT/again"
c=$(yot need-submit :bad)
yot need-await "$c" 2> "$YOT_OUT/bad"
yot need-await "$c" 2>> "$YOT_OUT/bad"
exit 0
)sh");
  build("//s:top");
  EXPECT_EQ(read(".yot-out/s/top/ids"), "1 2\n");
  EXPECT_EQ(read(".yot-out/s/top/dirs"), out_of("s/y") + "\n" + out_of("s/x") + "\n");
  EXPECT_EQ(read(".yot-out/s/top/again"), "yot: need-await: unknown id 1\n");
  // A failed build stays awaitable and fails again.
  const std::string bad =
      "yot: //s:bad: recipe " + real_root() + "/s/bad.do failed: exit status 9\n";
  EXPECT_EQ(read(".yot-out/s/top/bad"), bad + bad);
  // Both awaited builds are recorded, in the order awaited; the failed one
  // is not.
  std::string info = read(v("s/top/buildinfo"));
  EXPECT_LT(info.find("//s:y\x1e"), info.find("//s:x\x1e")) << info;
  EXPECT_THAT(info, Not(HasSubstr("//s:bad")));
}

TEST_F(RecipeCommandsTest, SourcesGlobsAndDepfiles) {
  write("lib/x.h", "x\n");
  write("p/main.c", "main\n");
  write("p/abs.txt", "abs\n");
  write("p/a.txt", "a\n");
  write("p/b.txt", "b\n");
  write("p/inc/a.h", "a.h\n");
  write("p/inc/b.h", "b.h\n");
  write_recipe("p/t.do", R"sh(#!/bin/sh
set -e
yot src main.c //lib/x.h "$YOT_ROOT/p/abs.txt" > "$YOT_OUT/src"
yot src-glob '*.txt' 'none/*.c' > "$YOT_OUT/glob"
# A compiler-style depfile in the working directory, with a continuation.
printf 'out.o: %s/inc/a.h \\\n  %s/inc/../inc/b.h\n' "$YOT_T_PKG_PATH" "$YOT_T_PKG_PATH" > out.d
yot src-depfile out.d
echo ok > "$YOT_OUT/f"
)sh");
  const std::string p = real_root() + "/p";
  RunResult r = run({"build", "-v", "//p:t"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/p/t/src"),
            p + "/main.c\n" + real_root() + "/lib/x.h\n" + p + "/abs.txt\n");
  EXPECT_EQ(read(".yot-out/p/t/glob"), p + "/a.txt\n" + p + "/abs.txt\n" + p + "/b.txt\n");
  std::string info = read(v("p/t/buildinfo"));
  EXPECT_THAT(info, HasSubstr("src " + hash_bytes("a.h\n") + " " + p + "/inc/a.h\n"));
  EXPECT_THAT(info, HasSubstr("src " + hash_bytes("b.h\n") + " " + p + "/inc/b.h\n"));
  EXPECT_THAT(info, HasSubstr(" " + p + "/none/*.c\n"));

  // Each declared input makes the target stale when it changes.
  struct Step {
    std::function<void()> change;
    std::string reason;
  };
  const Step steps[] = {
      {[&] { write("lib/x.h", "x2\n"); }, "source changed: " + real_root() + "/lib/x.h"},
      {[&] { write("p/inc/b.h", "b2\n"); }, "source changed: " + p + "/inc/b.h"},
      {[&] { write("p/c.txt", "c\n"); }, "glob changed: " + p + "/*.txt"},
      {[&] { write("p/none/n.c", ""); }, "glob changed: " + p + "/none/*.c"},
  };
  for (const Step& s : steps) {
    s.change();
    r = run({"build", "-v", "//p:t"});
    EXPECT_THAT(r.err, HasSubstr("yot: rebuild //p:t: " + s.reason + "\n"));
    EXPECT_THAT(r.err, HasSubstr("yot: build //p:t: cache miss\n"));
  }

  // A depfile that does not parse fails the recipe with the parser's text.
  write_recipe("p/bad.do", "#!/bin/sh\necho junk > bad.d\nyot src-depfile bad.d\n");
  r = run({"build", "//p:bad"});
  EXPECT_THAT(r.err, HasSubstr("yot: src-depfile: missing ':' in depfile rule \"junk\"\n"));
}

TEST_F(RecipeCommandsTest, GlobsOverLinksAndDepfilesThatAreNoFiles) {
  // A ** glob over a tree holding a link to a directory and a dangling
  // link builds (it failed with "is a directory"), and a link that leads
  // elsewhere is a changed input.
  write("q/real/a.c", "a\n");
  symlink("real", "q/alias");
  symlink("nowhere", "q/dead");
  write_recipe("q/t.do", "#!/bin/sh\nyot src-glob '**/*' > \"$YOT_OUT/glob\"\n");
  RunResult r = run({"build", "//q:t"});
  ASSERT_EQ(r.code(), 0) << r.err;
  const std::string q = real_root() + "/q";
  EXPECT_EQ(read(".yot-out/q/t/glob"),
            q + "/alias\n" + q + "/dead\n" + q + "/real/a.c\n" + q + "/t.do\n");
  ASSERT_EQ(::unlink((real_root() + "/q/dead").c_str()), 0);
  symlink("elsewhere", "q/dead");
  r = run({"build", "-v", "//q:t"});
  EXPECT_THAT(r.err, HasSubstr("yot: rebuild //q:t: glob changed: " + q + "/**/*\n"));

  // A depfile that is a device is refused before it is read (reading
  // /dev/zero grew the engine without limit).
  write_recipe("q/zero.do", "#!/bin/sh\nyot src-depfile /dev/zero\n");
  r = run({"build", "//q:zero"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, HasSubstr("yot: src-depfile: /dev/zero: not a regular file\n"));
}

TEST_F(RecipeCommandsTest, ForwardedInputsReachTheDependents) {
  write("p/lib.h", "v1\n");
  write("p/lib.c", "c\n");
  write_recipe("p/gen.do", "#!/bin/sh\necho gen > \"$YOT_OUT/g\"\n");
  write_recipe("p/lib.do", R"sh(#!/bin/sh
set -e
yot forward-src lib.h
yot forward-src-glob '*.c' > "$YOT_OUT/globbed"
yot forward :gen > "$YOT_OUT/gen-dir"
echo lib > "$YOT_OUT/f"
)sh");
  write_recipe("p/app.do",
               "#!/bin/sh\nset -e\nyot need :lib > /dev/null\necho app > \"$YOT_OUT/f\"\n");

  build("//p:app");
  const std::string p = real_root() + "/p";
  EXPECT_EQ(read(v("p/lib/out/gen-dir")), out_of("p/gen") + "\n");
  EXPECT_EQ(read(v("p/lib/out/globbed")), p + "/lib.c\n");
  std::string lib = read(v("p/lib/buildinfo"));
  EXPECT_THAT(lib, HasSubstr("src " + hash_bytes("v1\n") + " " + p + "/lib.h forward\n"));
  EXPECT_THAT(lib, HasSubstr(" " + p + "/*.c forward\n"));
  // Forwarded inputs count in the stamp: it is no longer the tree hash.
  std::string stamp = read(v("p/lib/stamp"));
  EXPECT_NE(stamp, lib.substr(lib.find("tree-hash ") + 10));

  // The dependent records the forwarded source and target, not the glob.
  std::string app = read(v("p/app/buildinfo"));
  EXPECT_THAT(app, HasSubstr("src " + hash_bytes("v1\n") + " " + p + "/lib.h forward\n"));
  EXPECT_THAT(app,
              HasSubstr(" //p:gen\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux forward\n"));
  EXPECT_THAT(app, Not(HasSubstr("glob ")));

  write("p/lib.h", "v2\n");
  RunResult r = run({"build", "-v", "//p:app"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: rebuild //p:app: source changed: " + p + "/lib.h\n"));
  EXPECT_THAT(r.err, HasSubstr("yot: rebuild //p:lib: source changed: " + p + "/lib.h\n"));
}

TEST_F(RecipeCommandsTest, ConfigGetAndSet) {
  write_recipe("c/probe.do", R"sh(#!/bin/sh
set -e
{
  yot config-get CC
  yot config-get CC=gcc
  yot config-get CC=gcc CXX=g++
  yot config-get -e Q=it\'s
  yot config-get YOT_MODE
  yot config-set CC=clang YOT_MODE=release
  yot config-get CC=gcc
  yot config-get YOT_MODE
} > "$YOT_OUT/out"
yot need :dep > "$YOT_OUT/dep"
)sh");
  write_recipe("c/dep.do", "#!/bin/sh\necho \"CC=$CC\" > \"$YOT_OUT/env\"\n");

  RunResult r = run({"build", "//c:probe"}, {.unset = {"CC", "CXX", "Q"}});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/c/probe/out"),
            "\n"
            "gcc\n"
            "CC=gcc\nCXX=g++\n"
            "Q='it'\"'\"'s'\n"
            "debug\n"
            // config-set changes what later lookups of this session see,
            // except the variant, which is part of the request.
            "clang\n"
            "debug\n");
  // ... and what its dependencies are built with.
  EXPECT_EQ(read(".yot-out/c/probe/dep"), out_of("c/dep", "linux-x64-release") + "\n");
  EXPECT_EQ(read(".yot/v/linux-x64-release/c/dep/out/env"), "CC=clang\n");
  // Variant keys are not recorded; CC is, with the value it resolved to.
  std::string info = read(v("c/probe/buildinfo"));
  EXPECT_THAT(info, Not(HasSubstr("YOT_MODE ")));
  EXPECT_THAT(info, HasSubstr("\nconfig CC \x1f\n"));
  EXPECT_THAT(info, HasSubstr("\nconfig CC gcc\x1f"
                              "clang\n"));

  // The staleness check resolves CC against the request's own context,
  // where config-set does not reach: every build finds it changed.
  for (int i = 0; i < 2; ++i) {
    r = run({"build", "-v", "//c:probe"}, {.unset = {"CC", "CXX", "Q"}});
    EXPECT_THAT(r.err, HasSubstr("yot: rebuild //c:probe: config changed: CC\n"));
  }
}

TEST_F(RecipeCommandsTest, VariablesOfDependencies) {
  write_recipe("v/base.do", "#!/bin/sh\nprintf 'LIBS: y z\\n' > \"$YOT_OUT/yot.vars\"\n");
  write_recipe("v/dep.do", R"sh(#!/bin/sh
set -e
yot need :base > /dev/null
printf 'LIBS: x y\njunk\nNAME : it'"'"'s\n' > "$YOT_OUT/yot.vars"
)sh");
  write_recipe("v/top.do", R"sh(#!/bin/sh
set -e
yot need :dep > /dev/null
{
  yot var :dep LIBS
  yot var :dep LIBS NAME
  yot var -e :dep NAME
  yot var :dep MISSING
  yot var -r :dep LIBS
  yot var -r :dep LIBS NAME
} > "$YOT_OUT/out"
yot var :never LIBS 2> "$YOT_OUT/err" || echo "status $?" >> "$YOT_OUT/err"
)sh");
  build("//v:top");
  EXPECT_EQ(read(".yot-out/v/top/out"),
            "x y\n"
            "LIBS=x y\nNAME=it's\n"
            "NAME='it'\"'\"'s'\n"
            "\n"
            "x y z\n"
            "LIBS=x y z\nNAME=it's\n");
  EXPECT_EQ(read(".yot-out/v/top/err"), "yot: var //v:never LIBS: open " + out_of("v/never") +
                                            "/yot.vars: no such file or directory\nstatus 1\n");
}

TEST_F(RecipeCommandsTest, BuildIdCoversTheInputsDeclaredSoFar) {
  write("b/x", "x\n");
  write_recipe("b/t.do", R"sh(#!/bin/sh
set -e
yot build-id > "$YOT_OUT/ids"
yot build-id ignored words >> "$YOT_OUT/ids"
yot src x > /dev/null
yot build-id >> "$YOT_OUT/ids"
)sh");
  build("//b:t");
  std::string ids = read(".yot-out/b/t/ids");
  ASSERT_TRUE(std::regex_match(ids, std::regex("([0-9a-f]{64})\n\\1\n[0-9a-f]{64}\n"))) << ids;
  EXPECT_NE(ids.substr(0, 64), ids.substr(130, 64));
}

TEST_F(RecipeCommandsTest, TestCommandReportsPassAndFail) {
  write_recipe("t/default.test.do", "#!/bin/sh\n[ \"$YOT_T_STEM\" != t1 ]\n");
  write_recipe("t/all.do", R"sh(#!/bin/sh
yot test :t1 //t:t2 > "$YOT_OUT/out"
echo "status $?" >> "$YOT_OUT/out"
yot test :t2 >> "$YOT_OUT/out"
echo "status $?" >> "$YOT_OUT/out"
)sh");
  build("//t:all");
  EXPECT_EQ(read(".yot-out/t/all/out"), "FAIL 0 1\nPASS 1 0\nstatus 1\nPASS 1 0\nstatus 0\n");
  // Both tests are recorded dependencies, under their test names; the
  // failed one with a stamp that no result has, so it is checked again.
  std::string info = read(v("t/all/buildinfo"));
  EXPECT_THAT(info, HasSubstr(" //t:t2~test\x1e"));
  EXPECT_THAT(info, HasSubstr("target fail //t:t1~test\x1e"));
  EXPECT_TRUE(exists(v("t/t2~test/stamp")));
  EXPECT_FALSE(exists(v("t/t1~test/stamp")));
}

// A line break in an argument would end its request line early: the
// engine answered and recorded the part before it ("src a<LF>b" recorded
// the file a; a config key could smuggle in a source line) and the recipe
// was told success. Every command refuses such a word before it sends
// anything, so neither the part before it nor the words before it are
// recorded.
TEST_F(RecipeCommandsTest, ArgumentsWithALineBreakFailAndRecordNothing) {
  write("p/a", "a\n");
  write("p/ok.txt", "ok\n");
  write_recipe("x/arg.do", "#!/bin/sh\necho \"$YOT_T\" > \"$YOT_OUT/f\"\n");
  write_recipe("p/probe.do", R"sh(#!/bin/sh
nl='
'
cr=$(printf '\r')
try() {
  "$@" >> "$YOT_OUT/out" 2>> "$YOT_OUT/err"
  echo "$?" >> "$YOT_OUT/codes"
}
try yot src "a${nl}b"
try yot src ok.txt "a${cr}"
try yot need //x:arg -- "a${nl}b"
try yot need-submit //x:arg -- "a${cr}"
try yot test //x:arg -- "a${nl}b"
try yot forward "//x:arg${nl}"
try yot forward-src "a${nl}"
try yot src-glob "a${nl}*"
try yot config-get "K${nl}9 src /etc/passwd"
try yot config-set "K${nl}=1"
try yot var //x:arg "K${nl}L"
try yot fetch "deps.fetch${nl}"
: > "$YOT_OUT/f"
)sh");
  build("//p:probe");
  const char* names[] = {"src",         "src",      "need",       "need-submit", "test", "forward",
                         "forward-src", "src-glob", "config-get", "config-set",  "var",  "fetch"};
  std::string want_err, want_codes;
  for (const char* name : names) {
    want_err += fmt::format("yot: {}: argument holds a line break\n", name);
    want_codes += "1\n";
  }
  EXPECT_EQ(read(".yot-out/p/probe/err"), want_err);
  EXPECT_EQ(read(".yot-out/p/probe/codes"), want_codes);
  EXPECT_EQ(read(".yot-out/p/probe/out"), "");
  // Nothing of it was recorded (the recipe file is the one source), and
  // nothing was built.
  std::string info = read(v("p/probe/buildinfo"));
  EXPECT_THAT(info, Not(HasSubstr("/p/a\n")));
  EXPECT_THAT(info, Not(HasSubstr("/p/ok.txt")));
  EXPECT_THAT(info, Not(HasSubstr("target ")));
  EXPECT_THAT(info, Not(HasSubstr("config ")));
  EXPECT_THAT(info, Not(HasSubstr("/etc/passwd")));
  EXPECT_FALSE(exists(v("x/arg")));
}

// A glob over a few thousand files answers with one line of a few hundred
// kilobytes, and a recipe may send one as long (many keys at once): both
// passed the old 64 KiB line limit, and the recipe got only "connection
// closed".
TEST_F(RecipeCommandsTest, LongRepliesAndRequestsAreCarriedWhole) {
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) write(fmt::format("g/src/d{}/file_{:04}.c", i % 10, i), "");
  write_recipe("g/t.do", R"sh(#!/bin/sh
set -e
yot src-glob 'src/**/*.c' > "$YOT_OUT/list"
yot config-get $(seq -f 'LONG_KEY_%05g=v' 1 6000) > "$YOT_OUT/config"
)sh");
  build("//g:t");
  std::string list = read(".yot-out/g/t/list");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), kFiles);
  EXPECT_GT(list.size(), 65536u);
  EXPECT_TRUE(list.starts_with(real_root() + "/g/src/d0/file_0000.c\n")) << list.substr(0, 200);
  EXPECT_TRUE(list.ends_with("/g/src/d9/file_2999.c\n"));
  std::string config = read(".yot-out/g/t/config");
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 6000);
  EXPECT_TRUE(config.ends_with("LONG_KEY_06000=v\n"));
}

}  // namespace
}  // namespace yot::e2e
