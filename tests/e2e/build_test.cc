// `yot build`, `yot test` and `yot run` from the outside: their summaries,
// exit statuses, flags, target-word errors and the output links.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class BuildTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  std::string v(std::string_view rel) const { return fmt::format("{}/{}", kVariantDir, rel); }
};

// A recipe that copies the package's <name>.txt into its output, so a
// test can change one target's input without touching the others.
constexpr std::string_view kCopyRecipe = R"sh(#!/bin/sh
set -e
f=$(yot src "$YOT_T_NAME.txt")
cp "$f" "$YOT_OUT/$YOT_T_NAME"
)sh";

TEST_F(BuildTest, NoArgumentsBuildsTheCurrentPackagesBuildTarget) {
  write_recipe("app/build.do", "#!/bin/sh\necho \"$YOT_T\" > \"$YOT_OUT/which\"\n");
  write_recipe("build.do", "#!/bin/sh\necho \"$YOT_T\" > \"$YOT_OUT/which\"\n");

  RunResult r = run({"build"}, {.cwd = "app"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/app/build/which"), "//app:build\n");
  EXPECT_EQ(link_text(".yot-out/app/build"), "../../.yot/v/linux-x64-debug/app/build/out");

  // At the root the package is the empty one.
  r = run({"build"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/build/which"), "//:build\n");
  EXPECT_EQ(link_text(".yot-out/build"), "../.yot/v/linux-x64-debug/build/out");
}

TEST_F(BuildTest, OkLinesCountBuiltAndCached) {
  write_recipe("a/default.do", kCopyRecipe);
  write("a/x.txt", "x1\n");
  write("a/y.txt", "y1\n");

  struct Step {
    std::vector<std::string> args;
    std::string x_text;  // written to a/x.txt first, when not empty
    std::string want;
  };
  const Step steps[] = {
      {{"build", "//a:x", "//a:y"}, "", "ok  2 targets (2 built, T)\n"},
      {{"build", "//a:x", "//a:y"}, "", "ok  2 targets (2 cached, T)\n"},
      {{"build", "//a:x", "//a:y"}, "x2\n", "ok  2 targets (1 built, 1 cached, T)\n"},
      {{"build", "//a:x"}, "", "ok  (1 cached, T)\n"},
      {{"build", "//a:x", ":y"}, "x3\n", "ok  2 targets (1 built, 1 cached, T)\n"},
  };
  for (const Step& s : steps) {
    if (!s.x_text.empty()) write("a/x.txt", s.x_text);
    RunResult r = run(s.args, {.cwd = "a"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(without_durations(r.err), s.want) << fmt::format("{}", fmt::join(s.args, " "));
  }
  EXPECT_EQ(read(".yot-out/a/x/x"), "x3\n");
  EXPECT_EQ(read(".yot-out/a/y/y"), "y1\n");

  // One target named twice is built once and both results count. The
  // recipe ends only once the engine has nothing left to do: by then the
  // second request has found the first one still running and waits for it.
  write_recipe("a/dup.do", recipe_with_waits("echo run >> \"$YOT_ROOT/log\"\n"
                                             "wait_until engine_idle || exit 1\n"));
  RunResult r = run({"build", "//a:dup", "//a:dup"});
  EXPECT_EQ(without_durations(r.err), "ok  2 targets (2 built, T)\n");
  EXPECT_EQ(read("log"), "run\n");
}

TEST_F(BuildTest, FailureSummaryFollowsTheFramedOutput) {
  write_recipe("f/good.do", "#!/bin/sh\necho fine\n");
  // Both streams land in one capture in the order written; the missing
  // final newline is added by the frame.
  write_recipe("f/bad.do", "#!/bin/sh\necho one\nprintf two >&2\nexit 3\n");
  write_recipe("f/quiet.do", "#!/bin/sh\nexit 4\n");
  const std::string bad_do = real_root() + "/f/bad.do";

  RunResult r = run({"build", "//f:good", "//f:bad"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_durations(r.err),
            "---- recipe output: //f:bad ----\none\ntwo\n---- end recipe output: //f:bad ----\n"
            "FAILED 1/2 targets (T)\n  //f:bad: recipe " +
                bad_do + " failed: exit status 3\n");
  // The good target still got its link.
  EXPECT_EQ(link_text(".yot-out/f/good"), "../../.yot/v/linux-x64-debug/f/good/out");
  EXPECT_FALSE(exists(".yot-out/f/bad"));

  // Nothing captured: no frame at all.
  r = run({"build", "//f:quiet"});
  EXPECT_EQ(without_durations(r.err), "FAILED 1/1 targets (T)\n  //f:quiet: recipe " + real_root() +
                                          "/f/quiet.do failed: exit status 4\n");

  // Verbose: the output streams live, so there is nothing left to frame.
  r = run({"build", "-v", "//f:bad"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "one\n");
  EXPECT_EQ(without_durations(r.err),
            kNoSnapshot +
                "yot: build //f:bad: no prior build\ntwoFAILED 1/1 targets (T)\n"
                "  //f:bad: recipe " +
                bad_do + " failed: exit status 3\n");
}

TEST_F(BuildTest, FailedRecipeRemovesItsStateButKeepsTheOldOutLink) {
  // The recipe fails when its declared input says so.
  write_recipe("p/t.do", R"sh(#!/bin/sh
code=$(cat "$(yot src code)")
echo built > "$YOT_OUT/f"
exit "$code"
)sh");
  write("p/code", "0\n");
  ASSERT_EQ(run({"build", "//p:t"}).code(), 0);
  const std::string dir = v("p/t");
  for (const char* f : {"stamp", "buildinfo", "buildinfo-deep", "out", "lock"}) {
    EXPECT_TRUE(exists(dir + "/" + f)) << f;
  }
  const std::string link = link_text(".yot-out/p/t");
  EXPECT_EQ(link, "../../.yot/v/linux-x64-debug/p/t/out");
  auto traces = [&] {
    return std::pair{list_dir(real_root() + "/.yot/store/trace/shallow"),
                     list_dir(real_root() + "/.yot/store/trace/deep")};
  };
  auto traces_before = traces();

  write("p/code", "5\n");
  RunResult r = run({"build", "//p:t"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err,
              HasSubstr("  //p:t: recipe " + real_root() + "/p/t.do failed: exit status 5\n"));
  for (const char* f : {"stamp", "buildinfo", "buildinfo-deep", "out"}) {
    EXPECT_FALSE(exists(dir + "/" + f)) << f;
  }
  EXPECT_TRUE(exists(dir + "/lock"));
  EXPECT_EQ(traces(), traces_before);
  // The user-facing link is left as it was, now dangling.
  EXPECT_EQ(link_text(".yot-out/p/t"), link);
  EXPECT_EQ(read(".yot-out/p/t/f"), "<missing>");

  // Without recorded state the next build starts from scratch.
  write("p/code", "0\n");
  r = run({"build", "//p:t"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/p/t/f"), "built\n");
}

// A build that finds everything up to date changes nothing on disk: no file
// is opened for writing, created, renamed, linked or removed below the build
// directory or the output-link directory. Checked by tracing the program.
TEST_F(BuildTest, NoOpBuildWritesNoFile) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  write_recipe("lib/default.do", kCopyRecipe);
  write("lib/a.txt", "a\n");
  write("lib/b.txt", "b\n");
  write_recipe("app/main.do",
               "#!/bin/sh\nset -e\nyot need //lib:a //lib:b >/dev/null\n"
               "yot config-get MODE=x >/dev/null\nyot src-glob '*.do' >/dev/null\n"
               "echo main > \"$YOT_OUT/main\"\n");
  write_recipe("app/list.do", "#!/bin/sh\necho main\n");
  ASSERT_EQ(run({"build", "//app:main", "//lib:a", "//app/..."}).code(), 0);
  // The second build may still settle records (deep traces of joined
  // requests, and the hashes of files too new for the hash cache to trust
  // when the first build ran, so it waits until they are not); the third
  // must find nothing to do.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(run({"build", "//app:main", "//lib:a", "//app/..."}).code(), 0);

  const std::string trace = tmp_dir() + "/noop.strace";
  RunResult r = run({"build", "//app:main", "//lib:a", "//app/..."},
                    {// The leak checker of a sanitized program cannot run under a tracer.
                     .env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                     .shell_prefix = "exec /usr/bin/strace -f -qq -o " + trace +
                                     " -e trace=open,openat,creat,rename,renameat,renameat2,"
                                     "link,linkat,symlink,symlinkat,unlink,unlinkat,mkdir,"
                                     "mkdirat,rmdir,truncate,utimensat \"$0\" \"$@\""});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("built"))) << r.err;
  std::vector<std::string> writes;
  bool read_stamps = false;  // the trace saw the build at work
  std::istringstream lines(read_file(trace).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/.yot") == std::string::npos) continue;  // .yot/ and .yot-out/
    if (line.find("/stamp\"") != std::string::npos) read_stamps = true;
    if (line.find("= -1 ") != std::string::npos) continue;  // failed: changed nothing
    bool opens = line.find("open") != std::string::npos;
    if (opens && line.find("O_WRONLY") == std::string::npos &&
        line.find("O_RDWR") == std::string::npos && line.find("O_CREAT") == std::string::npos &&
        line.find("O_TRUNC") == std::string::npos) {
      continue;
    }
    writes.push_back(line);
  }
  EXPECT_TRUE(read_stamps);
  EXPECT_EQ(writes, std::vector<std::string>{});
}

TEST_F(BuildTest, HelpPrintsUsageAndExitsAtOnce) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"build", "-h"}, "usage: yot build [-v] [-f|-F] [-w] <targets...>\n"},
      {{"build", "//a:b", "--help"}, "usage: yot build [-v] [-f|-F] [-w] <targets...>\n"},
      {{"test", "-h"}, "usage: yot test [-v] [-f|-F] [-w] <targets...>\n"},
      {{"run", "--help"}, "usage: yot run [-v] [-f|-F] <target> [-- args...]\n"},
      {{"run", "//a:b", "-h"}, "usage: yot run [-v] [-f|-F] <target> [-- args...]\n"},
  };
  for (const auto& [args, usage] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.code(), 0) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, usage) << args[0];
  }
  EXPECT_FALSE(exists(".yot"));
}

TEST_F(BuildTest, BadTargetWordsAreFatalBeforeAnythingIsBuilt) {
  const std::string run_usage =
      "yot: yot run requires exactly one target\n\nusage: yot run [-v] [-f|-F] <target> [-- "
      "args...]\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"build", "//a:x", "//b:y", "--", "z"},
       "yot: -- args can only be used with a single target\n"},
      {{"test", "//a:x", "//b:y", "--", "z"},
       "yot: -- args can only be used with a single target\n"},
      {{"build", "--", "z"}, "yot: no targets specified before --\n"},
      {{"build", "//../x:y"},
       "yot: bad target \"//../x:y\": invalid target \"//../x:y\": package has a \"..\" path "
       "element\n"},
      {{"test", "//a:"}, "yot: bad target \"//a:\": invalid target \"//a:\": empty name\n"},
      {{"run", "//a:x", "//a:y"}, run_usage},
      {{"run", "//a:x", "-w"}, run_usage},
      {{"run"},
       "yot: no recipe for //:build~run; searched:\n  " + real_root() + "/build.run.do\n  " +
           real_root() + "/default.run.do\n"},
  };
  for (const auto& [args, want] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.code(), 1) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want) << fmt::format("{}", fmt::join(args, " "));
  }
  EXPECT_FALSE(exists(kVariantDir));
}

TEST_F(BuildTest, ArgumentsAfterDashDash) {
  write_recipe("p/args.do", "#!/bin/sh\nprintf '[%s]' \"$@\" > \"$YOT_OUT/args\"\n");

  // "--" ends the target words, but build still reads flags after it.
  RunResult r = run({"build", "//p:args", "--", "-v"});
  EXPECT_EQ(
      without_durations(r.err),
      kNoSnapshot + "yot: build //p:args: no prior build\nok  (1 built, T), 1 recipe ran in all\n");
  EXPECT_EQ(read(".yot-out/p/args/args"), "[]");

  r = run({"build", "//p:args", "--", "a", "b c"});
  EXPECT_EQ(r.code(), 0) << r.err;
  // Arguments are part of the target's identity: a directory of its own.
  const std::string key = "args+" + hash_bytes(std::string("a\0b c", 5));
  EXPECT_EQ(read(".yot-out/p/" + key + "/args"), "[a][b c]");
  EXPECT_EQ(link_text(".yot-out/p/" + key), "../../.yot/v/linux-x64-debug/p/" + key + "/out");

  // A "--" with nothing after it changes nothing.
  r = run({"build", "//p:args", "--"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");

  // An argument that could not travel in a request is refused.
  r = run({"build", "//p:args", "--", "a\nb"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err,
            "yot: bad argument \"a\\nb\": newlines and the bytes 0x1e and 0x1f are not allowed\n");
}

TEST_F(BuildTest, ForceRebuildsTheTargetOrEverything) {
  write_recipe("p/top.do",
               "#!/bin/sh\nset -e\nyot need :dep >/dev/null\necho top >> \"$YOT_ROOT/log\"\n");
  write_recipe("p/dep.do", "#!/bin/sh\necho dep >> \"$YOT_ROOT/log\"\n");

  struct Step {
    std::vector<std::string> args;
    std::string log;
  };
  const Step steps[] = {
      {{"build", "//p:top"}, "dep\ntop\n"},
      {{"build", "//p:top"}, "dep\ntop\n"},
      {{"build", "-f", "//p:top"}, "dep\ntop\ntop\n"},
      {{"build", "--force-all", "//p:top"}, "dep\ntop\ntop\ndep\ntop\n"},
      // -F wins over -f.
      {{"build", "-F", "-f", "//p:top"}, "dep\ntop\ntop\ndep\ntop\ndep\ntop\n"},
      {{"build", "--force", "//p:top"}, "dep\ntop\ntop\ndep\ntop\ndep\ntop\ntop\n"},
  };
  for (const Step& s : steps) {
    RunResult r = run(s.args);
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read("log"), s.log) << fmt::format("{}", fmt::join(s.args, " "));
  }
}

// An output edited in place (through its output link) changes the stored
// tree, and for a file restored by a hard link its blob too. A forced build
// re-verifies what it commits and replaces whatever no longer matches, so
// -f (and -F) repair the store.
TEST_F(BuildTest, ForcedBuildRepairsAnOutputEditedInPlace) {
  write_recipe("o/t.do",
               "#!/bin/sh\nprintf 'data\\n' > \"$YOT_OUT/plain\"\n"
               "printf '#!/bin/sh\\necho tool\\n' > \"$YOT_OUT/tool\"\n"
               "chmod +x \"$YOT_OUT/tool\"\n");
  const std::string want_tool = "#!/bin/sh\necho tool\n";
  struct Case {
    std::string what;
    std::string file;          // edited through .yot-out/o/t
    bool restored_from_blobs;  // the tree was materialised from the store (hard links)
    std::string flag;
  };
  const Case cases[] = {
      {"executable edited, -f", "tool", false, "-f"},
      {"plain file edited, -F", "plain", false, "-F"},
      {"hard-linked blob edited, -f", "plain", true, "-f"},
      {"hard-linked blob edited, -F", "plain", true, "-F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(remove_all(root() + "/.yot"));
    ASSERT_EQ(run({"build", "//o:t"}).code(), 0);
    if (c.restored_from_blobs) {
      ASSERT_TRUE(remove_all(root() + "/.yot/tree-cache"));
      ASSERT_EQ(run({"build", "//o:t"}).code(), 0);
      // The restored file is its blob, through a hard link.
      struct stat st;
      ASSERT_EQ(::stat((root() + "/.yot-out/o/t/plain").c_str(), &st), 0);
      ASSERT_EQ(st.st_nlink, 2u);
    }
    {
      std::string edited = root() + "/.yot-out/o/t/" + c.file;
      int fd = ::open(edited.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      write_all(fd, "x");
      ::close(fd);
    }
    RunResult r = run({"build", c.flag, "//o:t"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read(".yot-out/o/t/plain"), "data\n");
    EXPECT_EQ(read(".yot-out/o/t/tool"), want_tool);
    // Every blob holds the bytes its name says.
    const std::string blobs = root() + "/.yot/store/cas/blob";
    int checked = 0;
    for (const std::string& fan : list_dir(blobs)) {
      for (const std::string& name : list_dir(blobs + "/" + fan)) {
        EXPECT_EQ(hash_file(blobs + "/" + fan + "/" + name).value_or(""), name);
        ++checked;
      }
    }
    EXPECT_EQ(checked, 2);
  }
}

TEST_F(BuildTest, OutLinksAreRelativeAndPointAtTheOutPath) {
  write_recipe("a/b/c/d.do", "#!/bin/sh\necho deep > \"$YOT_OUT/f\"\n");
  ASSERT_EQ(run({"build", "//a/b/c:d"}).code(), 0);
  EXPECT_EQ(link_text(".yot-out/a/b/c/d"), "../../../../.yot/v/linux-x64-debug/a/b/c/d/out");
  EXPECT_EQ(read(".yot-out/a/b/c/d/f"), "deep\n");
  // The out link itself points into the tree cache, relatively too.
  std::string out = link_text(v("a/b/c/d/out"));
  EXPECT_TRUE(out.starts_with("../../../../../../tree-cache/")) << out;

  // A configured output directory.
  write(".yot.config", "out_dir build/links\n");
  ASSERT_EQ(run({"build", "//a/b/c:d"}).code(), 0);
  EXPECT_EQ(link_text("build/links/a/b/c/d"), "../../../../../.yot/v/linux-x64-debug/a/b/c/d/out");
}

class TestCommandTest : public BuildTest {};

TEST_F(TestCommandTest, CountsPassesAndFailuresAndInvalidatesFailedTests) {
  // Each test passes or fails by what its declared input file says.
  write_recipe("t/default.test.do", R"sh(#!/bin/sh
echo "checking $YOT_T_STEM"
exit "$(cat "$(yot src "$YOT_T_STEM.result")")"
)sh");
  write("t/a.result", "0\n");
  write("t/b.result", "1\n");

  RunResult r = run({"test", "//t:a", "//t:b~test"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_durations(r.err),
            "---- recipe output: //t:b~test ----\nchecking b\n"
            "---- end recipe output: //t:b~test ----\n"
            "1 passed, 1 failed (2 total, T)\nfailed: //t:b~test\n");
  EXPECT_TRUE(exists(v("t/a~test/stamp")));
  EXPECT_FALSE(exists(v("t/b~test/stamp")));
  EXPECT_FALSE(exists(v("t/b~test/buildinfo")));
  // Tests get no output links.
  EXPECT_FALSE(exists(".yot-out"));

  // A test that fails without running its recipe is invalidated as well.
  r = run({"test", "//t:a", "//u:none"});
  EXPECT_EQ(without_durations(r.err), "1 passed, 1 failed (2 total, T)\nfailed: //u:none~test\n");

  write("t/b.result", "0\n");
  r = run({"test", "//t:a", "//t:b"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(without_durations(r.err), "2 passed, 0 failed (2 total, T)\n");
  EXPECT_TRUE(exists(v("t/b~test/stamp")));
}

class RunCommandTest : public BuildTest {};

TEST_F(RunCommandTest, RunsAttachedAndRecordsNothing) {
  write_recipe("r/default.run.do", R"sh(#!/bin/sh
printf '%s:' "$YOT_T"
printf '[%s]' "$@"
echo " final=$YOT_OUT_FINAL"
echo to-stderr >&2
echo staged > "$YOT_OUT/f"
)sh");
  RunResult r = run({"run", "//r:tool~test", "--", "a", "b c", "-w"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "//r:tool~run[a,b c,-w]:[a][b c][-w] final=\n");
  EXPECT_EQ(r.err, "to-stderr\n");

  // No request directory, no link, no temporary directory or socket left.
  EXPECT_FALSE(exists(v("r/tool~run")));
  EXPECT_FALSE(exists(".yot-out"));
  EXPECT_EQ(list_dir(tmp_dir()), std::vector<std::string>{});

  write_recipe("r/bad.run.do", "#!/bin/sh\necho partial\nexit 2\n");
  r = run({"run", "-v", "//r:bad"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "yot: recipe " + real_root() + "/r/bad.run.do failed: exit status 2\n");
  EXPECT_FALSE(exists(v("r/bad~run")));
  EXPECT_EQ(list_dir(tmp_dir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace yot::e2e
