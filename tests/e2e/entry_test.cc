// The program entry: banner, version, dispatch, the recipe-side switch,
// project root discovery and configuration errors.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <regex>

#include "cli/build_version.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

class EntryTest : public E2eTest {
 protected:
  // The banner as `yot help` prints it.
  std::string banner() {
    RunResult r = run({"help"});
    EXPECT_EQ(r.code(), 0);
    return r.out;
  }
};

TEST_F(EntryTest, NoCommandWordPrintsBannerOnStderr) {
  std::string want = banner();
  ASSERT_TRUE(want.starts_with("yot - Harl build system\n\nusage: yot <command> [args...]\n"));
  ASSERT_TRUE(want.ends_with("\n"));
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, {"YOT_SOCK=/nonexistent/sock"}}) {
    RunResult r = run({}, {.env = env});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(EntryTest, HelpAndVersion) {
  std::string want = banner();
  for (const char* word : {"help", "-h", "--help"}) {
    RunResult r = run({word});
    EXPECT_EQ(r.code(), 0) << word;
    EXPECT_EQ(r.out, want) << word;
    EXPECT_EQ(r.err, "") << word;
  }
  for (const char* word : {"version", "--version"}) {
    RunResult r = run({word, "ignored"});
    EXPECT_EQ(r.code(), 0) << word;
    EXPECT_EQ(r.out, std::string(kVersionText) + "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
  // From a git checkout the version is a pseudo-version naming the commit.
  const char* form =
      kBuildStamp[0] != '\0' ? "v0\\.0\\.0-[0-9]{14}-[0-9a-f]{12}\n" : "v0\\.0\\.0-unknown\n";
  EXPECT_TRUE(std::regex_match(run({"version"}).out, std::regex(form))) << kVersionText;
}

TEST_F(EntryTest, UnknownCommandIsQuotedThenBanner) {
  std::string want = banner();
  const std::pair<const char*, const char*> cases[] = {
      {"Build", "\"Build\""},
      {"bu\tild", "\"bu\\tild\""},
      {"", "\"\""},
  };
  for (auto [word, quoted] : cases) {
    RunResult r = run({word, "//a:b"});
    EXPECT_EQ(r.code(), 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, fmt::format("yot: unknown command {}\n", quoted) + want) << word;
  }
}

TEST_F(EntryTest, RecipeSideSwitch) {
  std::vector<std::string> sock = {"YOT_SOCK=" + scratch() + "/sock"};
  // With YOT_SOCK set every word but ar and unar is a recipe command, which
  // first connects to the engine.
  for (const char* word : {"build", "help", "need"}) {
    RunResult r = run({word, "//a:b"}, {.env = sock});
    EXPECT_EQ(r.code(), 1) << word;
    EXPECT_EQ(r.err,
              "yot: connect to engine: connect " + scratch() + "/sock: no such file or directory\n")
        << word;
  }
  RunResult ar = run({"ar"}, {.env = sock});
  EXPECT_EQ(ar.code(), 2);
  EXPECT_EQ(ar.err.rfind("usage: yot ar -o <out.tar.gz> -T <manifest>", 0), 0u) << ar.err;

  // An empty YOT_SOCK is the same as none: the word is a user command.
  RunResult empty = run({"--version"}, {.env = {"YOT_SOCK="}});
  EXPECT_EQ(empty.code(), 0);
  EXPECT_EQ(empty.out, std::string(kVersionText) + "\n");
}

TEST_F(EntryTest, GitFileMarksRootAndNearerGitBeatsConfigAbove) {
  // The outer project's configuration is broken, so reading it would fail.
  write(".yot.config", "colour red\n");
  write("inner/.git", "gitdir: /elsewhere\n");  // a plain file, as in a worktree
  mkdir("inner/pkg/sub");
  mkdir("pkg");

  RunResult outer = run({"build", ":x"}, {.cwd = "pkg"});
  EXPECT_EQ(outer.code(), 1);
  EXPECT_EQ(outer.err, "yot: parse config: " + real_root() +
                           "/.yot.config:1: unknown config key \"colour\"\n");

  // From inside the inner tree the .git file is nearer: the root is there and
  // the default configuration is used, so the build looks for recipes there.
  RunResult inner = run({"build", ":x"}, {.cwd = "inner/pkg/sub"});
  EXPECT_EQ(inner.code(), 1);
  EXPECT_EQ(inner.out, "");
  EXPECT_THAT(inner.err,
              testing::HasSubstr("  //pkg/sub:x: no recipe for //pkg/sub:x; searched:\n  " +
                                 real_root() + "/inner/pkg/sub/x.do\n"));
}

TEST_F(EntryTest, NoProjectRoot) {
  // Only meaningful when no directory above the scratch area is marked.
  for (std::string d = scratch(); d != "/"; d = d.substr(0, std::max<size_t>(d.rfind('/'), 1))) {
    if (access((d + "/.git").c_str(), F_OK) == 0 ||
        access((d + "/.yot.config").c_str(), F_OK) == 0) {
      GTEST_SKIP() << d << " is marked as a project root";
    }
  }
  if (access("/.git", F_OK) == 0 || access("/.yot.config", F_OK) == 0) GTEST_SKIP();
  const std::vector<std::string> commands[] = {
      {"build"}, {"test"}, {"query", "targets"}, {"query", "info", "//a:b"}, {"var", "//a:b", "K"}};
  for (const std::vector<std::string>& args : commands) {
    RunResult r = run(args, {.cwd = scratch()});
    EXPECT_EQ(r.code(), 1) << args[0];
    EXPECT_EQ(r.err, "yot: cannot find project root (no .yot.config or .git)\n") << args[0];
  }
}

TEST_F(EntryTest, ConfigErrorsAreFatal) {
  const std::pair<const char*, std::string> cases[] = {
      {"# c\n\nbuild_dir\n", ":3: missing value for \"build_dir\""},
      {"config CC\n", ":1: config expects KEY=VAL, got \"CC\""},
      {"out_dir x\ncolour red\n", ":2: unknown config key \"colour\""},
  };
  for (const auto& [text, suffix] : cases) {
    write(".yot.config", text);
    RunResult r = run({"query", "targets"});
    EXPECT_EQ(r.code(), 1) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_EQ(r.err, "yot: parse config: " + real_root() + "/.yot.config" + suffix + "\n") << text;
  }
}

TEST_F(EntryTest, BadRecipeDirIsFatal) {
  write(".yot.config", "recipe_dir tools\nrecipe_dir //a:\n");
  RunResult r = run({"build"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "yot: bad recipe_dir \"//a:\": invalid target \"//a:\": empty name\n");

  // A label that parses is built by the engine as it starts; while it is
  // built, the entry itself still reads as a relative directory.
  write(".yot.config", "recipe_dir //tools:recipes\n");
  std::string root = real_root();
  EXPECT_EQ(run({"build"}).err,
            "yot: recipe_dir \"//tools:recipes\": no recipe for //tools:recipes; searched:\n  " +
                root + "/tools/recipes.do\n  " + root + "/tools/tools:recipes/recipes.do\n  " +
                root + "/tools/default.do\n  " + root + "/tools/tools:recipes/default.do\n  " +
                root + "/default.do\n  " + root + "/tools:recipes/default.do\n");
}

TEST_F(EntryTest, ClosedOutputPipeIsNotFatal) {
  // A reader that went away costs a failed write, not a death by SIGPIPE.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  SpawnOptions opts;
  opts.argv = {"yot", "help"};
  opts.program = yot_binary();
  opts.std_out = StdStream::fd(fds[1]);
  opts.std_err = StdStream::null();
  auto pid = spawn_process(opts);
  ::close(fds[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  auto status = wait_process(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited) << status->describe();
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace yot::e2e
