// Target discovery end to end: wildcard words in build and test (and in
// watch mode), `yot query targets`, and list targets, including list
// recipes that fail or print names that cannot be targets.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;

class DiscoveryTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }

  // A recipe that writes its own target name into its output.
  void target(std::string_view rel) {
    write_recipe(rel, "#!/bin/sh\necho \"$YOT_T\" > \"$YOT_OUT/name\"\n");
  }

  RunResult query_targets(const std::vector<std::string>& more = {}, std::string cwd = "") {
    std::vector<std::string> args{"query", "targets"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, {.cwd = std::move(cwd)});
  }
};

TEST_F(DiscoveryTest, QueryTargetsFollowsTheNamingRules) {
  for (const char* f : {"p/foo.do", "p/foo.test.do", "p/default.do", "p/default.cc.do",
                        "p/bar.list.do", "p/run.run.do", "p/defaults.do", "p/defaultish.test.do",
                        "top.do", "a/b/deep.do", ".hidden/h.do", ".yot/stray.do", ".git/g.do"}) {
    target(f);
  }
  mkdir("p/dir.do");
  RunResult r = query_targets();
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "//.hidden:h\n//:top\n//a/b:deep\n//p:foo\n");
  EXPECT_EQ(r.err, "");

  // The package is taken as typed, from the root, wherever the command runs.
  r = query_targets({"a"}, "p");
  EXPECT_EQ(r.out, "//a/b:deep\n");
  r = query_targets({}, "p");
  EXPECT_EQ(r.out, "//.hidden:h\n//:top\n//a/b:deep\n//p:foo\n");
  // A package that does not exist, or lies outside the project, has none.
  for (const char* pkg : {"nope", "../..", "/"}) {
    r = query_targets({pkg});
    EXPECT_EQ(r.code(), 0) << pkg;
    EXPECT_EQ(r.out,
              std::string_view(pkg) == "/" ? "//.hidden:h\n//:top\n//a/b:deep\n//p:foo\n" : "")
        << pkg;
  }
}

TEST_F(DiscoveryTest, BuildExpandsWildcardsRelativeToThePackage) {
  target("a/x.do");
  target("a/b/y.do");
  target("c/z.do");
  RunResult r = run({"build", "//a/..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err), "ok  2 targets (2 built, T)\n");
  EXPECT_EQ(read(".yot-out/a/x/name"), "//a:x\n");
  EXPECT_EQ(read(".yot-out/a/b/y/name"), "//a/b:y\n");
  EXPECT_FALSE(exists(".yot-out/c/z"));

  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string err;
  };
  const Case cases[] = {
      {{"build", "..."}, "a", "ok  2 targets (2 cached, T)\n"},
      {{"build", "//..."}, "a", "ok  2 targets (2 cached, T)\n"},  // the current package
      {{"build", "a/b/..."}, "a", "ok  (1 cached, T)\n"},          // from the root, not a/a/b
      {{"build", "a/b/..."}, "c", "ok  (1 cached, T)\n"},
      {{"build", "//c:z"}, "", "ok  (1 built, T)\n"},
      {{"build", "//...", "//c:z"}, "", "ok  4 targets (4 cached, T)\n"},
      // Arguments are accepted, but the discovered targets carry none.
      {{"build", "//a/b/...", "--", "z"}, "", "ok  (1 cached, T)\n"},
  };
  for (const Case& c : cases) {
    r = run(c.args, {.cwd = c.cwd});
    EXPECT_EQ(r.code(), 0) << c.args[1] << " " << r.err;
    EXPECT_EQ(without_durations(r.err), c.err) << c.args[1] << " in " << c.cwd;
  }
  EXPECT_EQ(read(".yot-out/c/z/name"), "//c:z\n");

  r = run({"build", "//nothing/..."});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "yot: no targets found (wildcard matched nothing)\n");
}

TEST_F(DiscoveryTest, TestModeTurnsEveryTargetIntoOneTest) {
  write_recipe("p/lib.do", "#!/bin/sh\necho lib > \"$YOT_OUT/out\"\n");
  write_recipe("p/lib.test.do", "#!/bin/sh\necho \"$YOT_T\" >> \"$YOT_ROOT/../ran\"\n");
  write_recipe("p/sub/other.test.do", "#!/bin/sh\nexit 1\n");
  RunResult r = run({"test", "//p/..."});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(without_durations(r.err),
            "1 passed, 1 failed (2 total, T)\nfailed: //p/sub:other~test\n");
  EXPECT_EQ(read_file(real_root() + "/../ran").value_or(""), "//p:lib~test\n");

  // An empty package has no tests, and that is no failure.
  mkdir("empty");
  r = run({"test", "//empty/..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err), "0 passed, 0 failed (0 total, T)\n");
}

// A wildcard's targets without a test recipe are not tests: they are
// named as such, and neither pass nor fail. A test named on its own
// without a recipe still fails.
TEST_F(DiscoveryTest, TestModeLeavesOutTargetsWithoutATestRecipe) {
  for (const char* f : {"p/lib.do", "p/a.do", "p/b.do", "p/c.do", "p/d.do", "p/sub/e.do"}) {
    target(f);
  }
  write_recipe("p/lib.test.do", "#!/bin/sh\nexit 0\n");
  write_recipe("p/sub/default.test.do", "#!/bin/sh\nexit 1\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"test", "//p/..."},
       1,
       "1 passed, 1 failed (2 total, T)\nfailed: //p/sub:e~test\n"
       "4 without a test recipe, not tested: //p:a //p:b //p:c and 1 more\n"},
      // Named once however many wildcards find it.
      {{"test", "//p/...", "//p/..."},
       1,
       "2 passed, 2 failed (4 total, T)\nfailed: //p/sub:e~test //p/sub:e~test\n"
       "4 without a test recipe, not tested: //p:a //p:b //p:c and 1 more\n"},
      {{"test", "//p:c"}, 1, "0 passed, 1 failed (1 total, T)\nfailed: //p:c~test\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code(), c.code) << c.args[1];
    EXPECT_EQ(without_durations(r.err), c.err) << c.args[1];
  }

  // Nothing with a test recipe: no test ran, and none failed.
  target("q/only.do");
  RunResult r = run({"test", "//q/..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err),
            "0 passed, 0 failed (0 total, T)\n1 without a test recipe, not tested: //q:only\n");
  EXPECT_FALSE(exists(std::string(kVariantDir) + "/q/only~test"));

  // The same in a repository, the way it was met: a library's targets have
  // no test recipes.
  write(".yot.config", "repo z //:z\n");
  write_recipe("z.do", R"sh(#!/bin/sh
for t in adler32 crc32 deflate inflate; do
  printf '#!/bin/sh\necho %s > "$YOT_OUT/o"\n' "$t" > "$YOT_OUT/$t.do"
  chmod +x "$YOT_OUT/$t.do"
done
printf '#!/bin/sh\nexit 0\n' > "$YOT_OUT/crc32.test.do"
chmod +x "$YOT_OUT/crc32.test.do"
)sh");
  r = run({"test", "@z//..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err),
            "1 passed, 0 failed (1 total, T)\n"
            "3 without a test recipe, not tested: @z//:adler32 @z//:deflate @z//:inflate\n");
}

TEST_F(DiscoveryTest, ListTargetsAddTheNamesTheyPrint) {
  write_recipe("g/list.do", "#!/bin/sh\nprintf 'a\\n\\n  b  \\nfoo\\n'\n");
  write_recipe("g/default.do", "#!/bin/sh\necho \"$YOT_T_STEM\" > \"$YOT_OUT/stem\"\n");
  write_recipe("g/foo.do", "#!/bin/sh\necho foo > \"$YOT_OUT/stem\"\n");
  RunResult r = query_targets({"g"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "//g:a\n//g:b\n//g:foo\n");
  // The list is an ordinary built request with its output in a file.
  EXPECT_EQ(read(std::string(kVariantDir) + "/g/list/out/list"), "a\n\n  b  \nfoo\n");

  r = run({"build", "//g/..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err), "ok  3 targets (3 built, T)\n");
  EXPECT_EQ(read(".yot-out/g/b/stem"), "b\n");
}

TEST_F(DiscoveryTest, ListTestTargetsInTestMode) {
  write_recipe("t/list.test.do", "#!/bin/sh\necho one\necho two~test\n");
  write_recipe("t/default.test.do", "#!/bin/sh\necho \"$YOT_T\" >> \"$YOT_ROOT/../ran\"\n");
  RunResult r = run({"test", "//t/..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err), "2 passed, 0 failed (2 total, T)\n");
  std::string ran = read_file(real_root() + "/../ran").value_or("");
  EXPECT_THAT(ran, HasSubstr("//t:one~test\n"));
  EXPECT_THAT(ran, HasSubstr("//t:two~test\n"));
  // Without tests the test list is not built.
  r = query_targets({"t"});
  EXPECT_EQ(r.out, "");
}

TEST_F(DiscoveryTest, RootDefaultRecipeMakesEveryPackageHaveAList) {
  write_recipe("default.do", R"sh(#!/bin/sh
case "$YOT_T_NAME" in
  list) echo "gen" ;;
  *) echo "$YOT_T" > "$YOT_OUT/name" ;;
esac
)sh");
  mkdir("a/b");
  RunResult r = query_targets();
  EXPECT_EQ(r.out, "//:gen\n//a/b:gen\n//a:gen\n");
  r = run({"build", "//..."});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/a/b/gen/name"), "//a/b:gen\n");
  // The output links and the build state are no packages, so building
  // again finds the same targets and nothing more.
  r = run({"build", "//..."});
  EXPECT_EQ(without_durations(r.err), "ok  3 targets (3 cached, T)\n");
  EXPECT_EQ(query_targets().out, "//:gen\n//a/b:gen\n//a:gen\n");

  // Nor are they under other names. (Only the configured output directory
  // is skipped, not its parent.)
  ASSERT_TRUE(remove_all(real_root() + "/.yot-out"));
  ASSERT_TRUE(remove_all(real_root() + "/.yot"));
  write(".yot.config", "build_dir state\nout_dir links/here\n");
  r = run({"build", "//..."});
  EXPECT_EQ(without_durations(r.err), "ok  3 targets (3 built, T)\n");
  EXPECT_TRUE(exists("links/here/a/b/gen"));
  r = run({"build", "//..."});
  EXPECT_EQ(without_durations(r.err), "ok  4 targets (1 built, 3 cached, T)\n");
  r = run({"build", "//..."});
  EXPECT_EQ(without_durations(r.err), "ok  4 targets (4 cached, T)\n");
  EXPECT_EQ(query_targets().out, "//:gen\n//a/b:gen\n//a:gen\n//links:gen\n");
}

TEST_F(DiscoveryTest, BadListsContributeNothing) {
  target("ok/x.do");
  // Fails after printing a name: the name does not count.
  write_recipe("fails/list.do", "#!/bin/sh\necho ghost\necho oops >&2\nexit 3\n");
  // Names that cannot be targets are dropped; the others stay.
  write_recipe("junk/list.do",
               "#!/bin/sh\nprintf 'good\\n:colon\\nx:y\\nsub/dir\\n..\\n.\\n\\001ctl\\n'\n");
  // Skips itself: no output, no list file.
  write_recipe("skips/list.do", "#!/bin/sh\nyot skip\n");
  RunResult r = query_targets();
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "//junk:\001ctl\n//junk:good\n//ok:x\n");
  EXPECT_THAT(r.err, HasSubstr("---- recipe output: //fails:list ----\n"));
  EXPECT_THAT(r.err, HasSubstr("oops\n"));
  EXPECT_FALSE(exists(std::string(kVariantDir) + "/fails/list/out"));
}

TEST_F(DiscoveryTest, WatchModeBuildsTheExpandedTargets) {
  write("w/src.txt", "one\n");
  const std::string recipe = "#!/bin/sh\ncat \"$(yot src src.txt)\" > \"$YOT_OUT/copy\"\n";
  write_recipe("w/a.do", recipe);
  write_recipe("w/b.do", recipe);
  Started s = start({"build", "-w", "//w/..."});
  auto err_of = [&] { return read_file(s.err_path).value_or(""); };
  auto wait_for = [&](std::string_view text, int count) {
    for (int i = 0; i < 6000; ++i) {
      std::string err = without_durations(err_of());
      int n = 0;
      for (size_t pos = 0; (pos = err.find(text, pos)) != std::string::npos; ++pos) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(wait_for("ok  2 targets (2 built, T)\nwatching ", 1)) << err_of();
  EXPECT_EQ(read(".yot-out/w/b/copy"), "one\n");
  write("w/src.txt.new", "two\n");
  ASSERT_EQ(std::rename((root() + "/w/src.txt.new").c_str(), (root() + "/w/src.txt").c_str()), 0);
  ASSERT_TRUE(wait_for("ok  2 targets (2 built, T)\nwatching ", 2)) << err_of();
  EXPECT_EQ(read(".yot-out/w/a/copy"), "two\n");
  ::kill(-s.pid, SIGTERM);
  finish(s);
}

}  // namespace
}  // namespace yot::e2e
