/*
 * Tests process spawning against real children, mostly /bin/sh scripts whose output shows what the
 * child received. The fixture's run() sends both output streams to files in a temporary directory,
 * starts the child, waits for it and reads the files back; sh() builds the options it takes. Tests
 * of stdin sharing or start errors call spawn_process directly. Path lookup and the environment
 * helpers are tested at the end without starting a process.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::TempDir;

// Runs a shell snippet with stdout and stderr in files; returns the status
// and fills the outputs.
struct Ran {
  ExitStatus status;
  std::string out;
  std::string err;
};

// gtest builds a new fixture for each test, so every test has its own empty directory.
class SpawnTest : public ::testing::Test {
 protected:
  Ran run(SpawnOptions opts) {
    int out = ::open((tmp_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open((tmp_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    opts.std_out = StdStream::fd(out);
    opts.std_err = StdStream::fd(err);
    // Once the child is started it has its own copies, so the parent's descriptors can be closed
    // at once, whether or not the start succeeded.
    auto pid = spawn_process(opts);
    ::close(out);
    ::close(err);
    Ran r;
    if (!pid) {
      ADD_FAILURE() << pid.error().message();
      return r;
    }
    // Waiting comes before reading, so that the files hold all the shell wrote.
    auto st = wait_process(*pid);
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return r;
    }
    r.status = *st;
    // "?" tells a file that could not be read from an empty output.
    r.out = read_file(tmp_ / "out").value_or("?");
    r.err = read_file(tmp_ / "err").value_or("?");
    return r;
  }

  // The environment is empty by default, so a script sees only what the test lists.
  static SpawnOptions sh(const std::string& script, std::vector<std::string> env = {}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.env = std::move(env);
    return o;
  }

  TempDir tmp_;
};

TEST_F(SpawnTest, ExplicitEnvironmentOnly) {
  // Set in the parent only; an empty LEAK in the output shows that it was not passed on.
  setenv("YOT_SPAWN_TEST_LEAK", "leaked", 1);
  Ran r = run(sh("echo \"A=$A B=$B LEAK=$YOT_SPAWN_TEST_LEAK\"", {"A=1", "B=two words"}));
  unsetenv("YOT_SPAWN_TEST_LEAK");
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "A=1 B=two words LEAK=\n");
}

TEST_F(SpawnTest, WorkingDirectoryAndArguments) {
  tmp_.mkdir("work dir");
  SpawnOptions o = sh("pwd; printf '[%s]' \"$@\"", {});
  // After -c and the script, sh takes the next argument as $0, so "name" is not part of "$@". The
  // empty argument must survive as "[]".
  o.argv.insert(o.argv.end(), {"name", "a b", "", "c"});
  o.dir = tmp_ / "work dir";
  Ran r = run(o);
  EXPECT_EQ(r.out, (tmp_ / "work dir") + "\n[a b][][c]");
}

TEST_F(SpawnTest, SeparateStreamsAndExitCode) {
  Ran r = run(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 3);
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.status.describe(), "exit status 3");
}

TEST_F(SpawnTest, SwappedAndSharedDescriptors) {
  // Both streams into one file, and stdin from a file.
  tmp_.write("in", "from stdin\n");
  int in = ::open((tmp_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
  // Both targets end up as duplicates of one open file and share its offset, so "e" and "o" follow
  // the text from cat instead of overwriting it.
  int both = ::open((tmp_ / "both").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SpawnOptions o = sh("cat; echo e >&2; echo o");
  o.std_in = StdStream::fd(in);
  o.std_out = StdStream::fd(both);
  o.std_err = StdStream::fd(both);
  auto pid = spawn_process(o);
  ASSERT_TRUE(pid) << pid.error().message();
  ::close(in);
  ::close(both);
  ASSERT_TRUE(wait_process(*pid)->success());
  EXPECT_EQ(read_file(tmp_ / "both").value(), "from stdin\ne\no\n");
}

TEST_F(SpawnTest, NullStdin) {
  SpawnOptions o = sh("cat; echo done");
  // cat meets end of file at once on /dev/null, so only "done" is printed.
  o.std_in = StdStream::null();
  Ran r = run(o);
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(SpawnTest, KilledBySignal) {
  // $$ is the shell's own pid, so the direct child dies by the signal rather than exiting with a
  // code.
  Ran r = run(sh("kill -TERM $$"));
  EXPECT_FALSE(r.status.exited);
  EXPECT_EQ(r.status.signal, SIGTERM);
  EXPECT_EQ(r.status.describe(), "signal: terminated");
}

TEST_F(SpawnTest, ChildGetsDefaultSignalsAndEmptyMask) {
  // This process ignores SIGPIPE and blocks SIGINT; the child must not.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Ran r = run(sh("grep -E '^Sig(Blk|Ign):' /proc/self/status"));

  // The old mask and action are put back before the first assertion, which could leave the test
  // early.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  // Two lines of 25 characters: "SigBlk:" and a tab make 8, then 16 hexadecimal digits and a
  // newline.
  ASSERT_EQ(r.out.size(), 50u) << r.out;
  EXPECT_EQ(r.out.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // The second line starts at 25 and its digits 8 later, at 33. Signal n is bit n - 1, so an
  // ignored SIGPIPE (13) would show as bit 12.
  uint64_t ignored = std::stoull(r.out.substr(33, 16), nullptr, 16);
  // glibc sets its two internal signals (32 and 33) to ignored in every
  // spawned child; no signal a program can use stays ignored.
  const uint64_t glibc_internal = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(ignored & ~glibc_internal, 0u) << r.out;
}

TEST_F(SpawnTest, NewProcessGroup) {
  // Field 5 of /proc/<pid>/stat is the process group.
  const char* script = "read -r _ _ _ _ pgid _ < /proc/$$/stat; echo \"$pgid $$\"";
  SpawnOptions own = sh(script);
  own.new_process_group = true;
  Ran r = run(own);
  size_t space = r.out.find(' ');
  ASSERT_NE(space, std::string::npos) << r.out;
  // The part after the space still ends in echo's newline, so one is added to the group id before
  // comparing.
  EXPECT_EQ(r.out.substr(0, space) + "\n", r.out.substr(space + 1));  // group leader

  // Without the option the child stays in this process's group.
  Ran same = run(sh(script));
  EXPECT_EQ(same.out.substr(0, same.out.find(' ')), std::to_string(getpgrp()));
}

TEST_F(SpawnTest, StartErrors) {
  SpawnOptions missing;
  missing.argv = {tmp_ / "nope"};
  auto r = spawn_process(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start " + (tmp_ / "nope") + ": no such file or directory");

  // The file exists but has no execute bit, so the exec itself fails.
  tmp_.write("not-exec", "#!/bin/sh\n", 0644);
  SpawnOptions not_exec;
  not_exec.argv = {tmp_ / "not-exec"};
  auto r2 = spawn_process(not_exec);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "start " + (tmp_ / "not-exec") + ": permission denied");

  // /bin/sh is fine here; the message must name the directory as the cause.
  SpawnOptions bad_dir = sh("true");
  bad_dir.dir = tmp_ / "no-such-dir";
  auto r3 = spawn_process(bad_dir);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(),
            "start /bin/sh: chdir " + (tmp_ / "no-such-dir") + ": no such file or directory");

  // A bare name fails in the PATH lookup, before any child is started.
  SpawnOptions unknown;
  unknown.argv = {"yot-no-such-program-xyz"};
  auto r4 = spawn_process(unknown);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().message(), "start yot-no-such-program-xyz: no such file or directory");

  EXPECT_EQ(spawn_process(SpawnOptions{}).error().message(), "start: empty argument list");
}

TEST_F(SpawnTest, ProgramFoundThroughPath) {
  SpawnOptions o;
  // `program` is unset, so "sh" is looked up in this process's PATH; the child's own environment
  // is empty.
  o.argv = {"sh", "-c", "echo via path"};
  Ran r = run(o);
  EXPECT_EQ(r.out, "via path\n");
}

TEST(LookPathTest, Search) {
  TempDir tmp;
  tmp.write("a/tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  tmp.write("b/tool", "#!/bin/sh\n", 0755);
  tmp.mkdir("c/tool");  // a directory: skipped
  std::string list = (tmp / "a") + ":" + (tmp / "c") + ":" + (tmp / "b");
  EXPECT_EQ(look_path("tool", list).value(), tmp / "b/tool");
  // A name with a slash skips the search, so this file need not exist.
  EXPECT_EQ(look_path("./x/y", "").value(), "./x/y");
  auto missing = look_path("tool", tmp / "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "find tool: executable file not found in PATH");
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(EnvTest, WithEnv) {
  std::vector<std::string> env = {"A=1", "B=2", "A=3", "C"};
  // A=x takes the first A's place and the second goes, C=5 replaces the item without a '=', and
  // D=4 is appended.
  EXPECT_EQ(with_env(env, {"A=x", "D=4", "C=5"}),
            (std::vector<std::string>{"A=x", "B=2", "C=5", "D=4"}));
  EXPECT_EQ(with_env(env, {}), env);
}

TEST(EnvTest, CurrentEnvironment) {
  // The value holds a '=' itself, which must come through unchanged.
  setenv("YOT_ENV_TEST", "v=w", 1);
  auto env = current_environment();
  unsetenv("YOT_ENV_TEST");
  EXPECT_NE(std::find(env.begin(), env.end(), "YOT_ENV_TEST=v=w"), env.end());
}

}  // namespace
}  // namespace yot
