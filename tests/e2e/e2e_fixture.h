// The end-to-end test fixture: a temporary project directory, reached
// through a symbolic link (so the working directory of the program differs
// from its real path), helpers that write files and executable recipes, and
// a runner for the real `yot` binary that returns its exit status and both
// output streams.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/spawn.h"
#include "base/unique_fd.h"

namespace yot::e2e {

// The path of the `yot` program under test: $YOT_TEST_BINARY when set and not
// empty, else the program of the build these tests belong to.
const char* yot_binary();

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error

  // The exit code, or -1 when the program was killed by a signal.
  int code() const { return status.exited ? status.code : -1; }
};

struct RunOptions {
  // The working directory: relative to the project directory (as reached
  // through the link), or absolute. Empty means the project directory.
  std::string cwd = {};
  // "KEY=VALUE" items set in the program's environment.
  std::vector<std::string> env = {};
  // Names removed from the program's environment.
  std::vector<std::string> unset = {};
  // Shell commands that /bin/sh runs first, in the very process that then
  // becomes `yot` (so they can use its process id as $$).
  std::string shell_prefix = {};
  // run_in_terminal only: once the terminal has shown this text, the
  // program gets SIGINT (an interrupt at a known point of its work rather
  // than after a time that a loaded machine may stretch).
  std::string interrupt_when_shown = {};
  // A run still going after this long is killed and fails the test: a hang
  // must not stall the suite.
  int timeout_seconds = 60;
};

// The base variant's directory below a project, where requests live.
inline constexpr std::string_view kVariantDir = ".yot/v/linux-x64-debug";

// What a verbose build says the first time it meets a request without
// recorded state in a project without a snapshot key.
inline const std::string kNoSnapshot = "yot: snapshot skip (cache_snapshot_key not configured)\n";

// A `yot` process started in the background; finish() collects it.
struct Started {
  pid_t pid = -1;  // also its process group: the program and its recipes
  std::string out_path;
  std::string err_path;
  int timeout_seconds = 60;
};

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The project directory as the tests reach it: through a symbolic link.
  const std::string& root() const { return link_; }
  // The same directory with the link resolved, as the program reports it.
  const std::string& real_root() const { return real_; }
  // A scratch directory outside the project (and outside any project above
  // it, when the machine has none around its temporary directory).
  const std::string& scratch() const { return scratch_; }
  // The TMPDIR of every run (unless a test sets its own): sockets, the bin
  // directory and interactive runs' directories land here, where a test
  // can see what is left behind.
  const std::string& tmp_dir() const { return tmp_; }

  // Writes a file below the project directory, creating parent directories.
  void write(std::string_view rel, std::string_view content, mode_t mode = 0644);
  // Writes an executable recipe (mode 0755), such as "app/main.do".
  void write_recipe(std::string_view rel, std::string_view content);
  void mkdir(std::string_view rel);
  // Creates a symbolic link below the project directory.
  void symlink(std::string_view target, std::string_view rel);

  // Runs `yot` with the arguments. The environment is this process's without
  // any YOT_* variable, with PWD set to the working directory and TMPDIR to
  // tmp_dir(), then the changes of `opts`. Standard input is /dev/null.
  RunResult run(const std::vector<std::string>& args, const RunOptions& opts = {});
  // The same, without waiting: the program runs in a process group of its
  // own (so a test can signal it alone, and stray recipes are killed at
  // the end of the test).
  Started start(const std::vector<std::string>& args, const RunOptions& opts = {});
  // Waits for a started program (at most its timeout) and collects it.
  RunResult finish(const Started& started);
  // Runs `yot` with its standard streams on a pseudo-terminal of
  // kTerminalColumns columns. `err` holds every byte the terminal
  // received, as it received them (the terminal turns "\n" into "\r\n");
  // `out` is empty.
  RunResult run_in_terminal(const std::vector<std::string>& args, const RunOptions& opts = {});

  // `yot build` with the words, its standard error without durations.
  RunResult build(const std::vector<std::string>& words);
  // The recipes run since the last call, in the order they started, for
  // tests whose recipes note each run in the project's file "runs".
  std::string runs();

  // The content of a file below the project directory, or "<missing>".
  std::string read(std::string_view rel) const;
  // Whether something (also a dangling link) is at the path.
  bool exists(std::string_view rel) const;
  // The text of a symbolic link, or "<not a link>".
  std::string link_text(std::string_view rel) const;
  // Waits until something is at the path below the project, which a
  // started program's recipe makes to say where it is; false after a
  // minute.
  bool wait_for(std::string_view rel) const;

 private:
  // The program, its arguments, environment and working directory for a
  // run; the standard streams are the caller's to set.
  SpawnOptions yot_spawn(const std::vector<std::string>& args, const RunOptions& opts) const;

  std::string base_;     // the temporary directory holding everything
  std::string real_;     // base_/real: the project directory
  std::string link_;     // base_/link -> real
  std::string scratch_;  // base_/scratch
  std::string tmp_;      // base_/tmp
  int runs_ = 0;
  std::vector<pid_t> groups_;  // process groups of started programs
};

// An executable recipe text: "#!/bin/sh", shell functions with which a
// recipe orders its steps against other processes, then `body`. Tests that
// need one event to happen before another wait for that event itself
// rather than for a fixed time, which a loaded machine can outlast:
//   wait_until CMD...   runs CMD every 10ms until it succeeds; gives up
//                       (status 1, a line on stderr) after about 30s
//   lock_awaited FILE   another process is blocked taking the flock on FILE
//   engine_idle         every thread of the engine (the recipe's parent)
//                       sleeps: it has done all it can do until the recipe
//                       or another process moves
//   asleep_in_yot PID   process PID runs `yot` and sleeps: a recipe-side
//                       command that has sent its request and awaits the
//                       reply
std::string recipe_with_waits(std::string_view body);

// A loopback port that was free a moment ago, for a server a test starts.
int free_port();
// A connection to 127.0.0.1:port, or an invalid descriptor.
UniqueFd connect_loopback(int port);
// Whether something accepts connections on the loopback port within about
// 30 seconds (a server the test has just started).
bool wait_for_listener(int port);

// The width of run_in_terminal's terminal.
inline constexpr int kTerminalColumns = 100;

// What a terminal shows after receiving `bytes`: carriage returns, line
// feeds and erasing to the end of the line take effect, other control
// sequences (colours) show nothing. Lines are joined by "\n".
std::string terminal_screen(std::string_view bytes);

// stderr with every duration ("5ms", "1.25s", "2m3.004s") replaced by "T",
// so summaries compare exactly.
std::string without_durations(const std::string& text);

}  // namespace yot::e2e
