// Starting child processes with posix_spawn: an explicit argument list,
// environment and working directory, and standard streams that are
// inherited, redirected to given descriptors or tied to /dev/null.
//
// The parent may be large and multi-threaded, so nothing here forks:
// posix_spawn creates the child without copying the address space. The child
// gets an empty signal mask and default dispositions for every signal (this
// process ignores SIGPIPE and blocks SIGINT/SIGTERM in some threads; none of
// that must leak into recipes or tools).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

// Where one standard stream of the child goes.
class StdStream {
 public:
  // The child uses the parent's stream (the default).
  static StdStream inherit() { return StdStream(Kind::kInherit, -1); }
  // The child's stream is /dev/null.
  static StdStream null() { return StdStream(Kind::kNull, -1); }
  // The child's stream is a copy of `fd`. The descriptor stays owned by the
  // caller and may be close-on-exec.
  static StdStream fd(int fd) { return StdStream(Kind::kFd, fd); }

  enum class Kind { kInherit, kNull, kFd };
  Kind kind() const { return kind_; }
  int descriptor() const { return fd_; }

 private:
  StdStream(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct SpawnOptions {
  // The program's argument list; argv[0] is also the program unless
  // `program` is set. Must not be empty.
  std::vector<std::string> argv;
  // The file to execute. A name without "/" is looked up in the PATH of this
  // process's environment (look_path); a relative path with a "/" is taken
  // from the child's working directory.
  std::string program;
  // The complete environment of the child, "KEY=VALUE" items. Nothing of
  // this process's environment is passed unless listed here
  // (current_environment() gives all of it).
  std::vector<std::string> env;
  // The child's working directory; empty keeps the parent's.
  std::string dir;
  StdStream std_in = StdStream::inherit();
  StdStream std_out = StdStream::inherit();
  StdStream std_err = StdStream::inherit();
  // Puts the child into a new process group of its own.
  bool new_process_group = false;
};

// Starts the child and returns its pid. Every failure, including one to
// execute the program (a missing file, a directory that does not exist),
// reads "start <program>: <reason>", e.g.
// "start /bin/nope: no such file or directory"; a working directory that
// cannot be entered reads "start <program>: chdir <dir>: <reason>". No child
// is left behind after a failure.
Result<pid_t> spawn_process(const SpawnOptions& options);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is valid
  int code = 0;
  int signal = 0;  // the signal that killed it when !exited

  bool success() const { return exited && code == 0; }
  // "exit status 2" or "signal: killed".
  std::string describe() const;
};

// Waits for the child to end (retrying on EINTR) and reaps it. Error:
// "wait <pid>: <reason>".
Result<ExitStatus> wait_process(pid_t pid);

// The process id that `text` is, written in decimal without sign or
// leading zero; absent for any other text.
std::optional<pid_t> parse_pid(std::string_view text);
// Whether no process with this id exists (in this process's pid
// namespace). A process that exists but belongs to another user counts as
// there.
bool process_gone(pid_t pid);

// The path of the executable `name` found through the colon-separated
// directory list `path_list` (an empty element means the current
// directory). A name containing "/" is returned as is. Error:
// "find <name>: executable file not found in PATH".
Result<std::string> look_path(const std::string& name, std::string_view path_list);
// The same with this process's PATH.
Result<std::string> look_path(const std::string& name);

// This process's environment as "KEY=VALUE" items, in its order.
std::vector<std::string> current_environment();

// `env` with the given "KEY=VALUE" items set: an item replaces every item of
// the same key, in the place of the first; new keys are appended.
std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& overrides);

}  // namespace yot
