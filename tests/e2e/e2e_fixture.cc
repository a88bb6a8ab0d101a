/*
 * Runs the yot program as a child process inside a throwaway project and collects its exit status
 * and output. SetUp() makes the directories; a test then fills the project through paths relative
 * to link_. Runs go through yot_spawn(), which fixes the directory, environment and process group,
 * and then either through start() and finish(), with output in files, or through
 * run_in_terminal(), with output read from a pseudo-terminal. Spawned groups are recorded in
 * groups_ for TearDown() to kill before it removes the tree. Free functions make output
 * comparable, supply shell helpers for recipes and find or probe loopback ports.
 */
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace yot::e2e {

const char* yot_binary() {
  // One build's end-to-end binaries also drive the sanitizer builds' programs.
  static const char* const binary = [] {
    const char* chosen = ::getenv("YOT_TEST_BINARY");
    // An empty variable counts as unset. The choice is made once per process, so changing the
    // variable after the first call has no effect.
    return chosen != nullptr && *chosen != '\0' ? chosen : YOT_BINARY;
  }();
  return binary;
}

void E2eTest::SetUp() {
  // mkdtemp replaces the six X characters in place, so this string must stay writable and keep
  // that ending.
  std::string tmpl = path::join(::testing::TempDir(), "yot-e2e-XXXXXX");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "mkdtemp " << tmpl;
  // The temporary directory itself may lie below a link (/tmp often does):
  // resolve it so that real_root() is the path the program sees.
  char* resolved = ::realpath(tmpl.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  base_ = resolved;
  ::free(resolved);
  real_ = base_ + "/real";
  link_ = base_ + "/link";
  scratch_ = base_ + "/scratch";
  tmp_ = base_ + "/tmp";
  ASSERT_TRUE(make_dirs(real_));
  ASSERT_TRUE(make_dirs(scratch_));
  ASSERT_TRUE(make_dirs(tmp_));
  // The target is relative, so it resolves next to the link itself, to base_/real. Tests write and
  // run through link_, which makes a project root reached by a symbolic link the usual case.
  ASSERT_EQ(::symlink("real", link_.c_str()), 0);
}

void E2eTest::TearDown() {
  // Recipes orphaned by an engine that was killed or interrupted.
  for (pid_t group : groups_) ::kill(-group, SIGKILL);
  // base_ is still empty when SetUp() stopped before resolving the directory; then there is
  // nothing to remove.
  if (!base_.empty()) (void)remove_all(base_);
}

void E2eTest::write(std::string_view rel, std::string_view content, mode_t mode) {
  std::string p = path::join(link_, rel);
  auto made = make_dirs(path::dir(p));
  ASSERT_TRUE(made) << made.error().message();
  // The mode given to open is narrowed by the umask and ignored for a file that already exists,
  // hence the fchmod after writing, which makes recipes reliably executable.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << p;
  write_all(fd, content);
  ::fchmod(fd, mode);
  ::close(fd);
}

void E2eTest::write_recipe(std::string_view rel, std::string_view content) {
  write(rel, content, 0755);
}

void E2eTest::mkdir(std::string_view rel) {
  auto made = make_dirs(path::join(link_, rel));
  ASSERT_TRUE(made) << made.error().message();
}

void E2eTest::symlink(std::string_view target, std::string_view rel) {
  std::string p = path::join(link_, rel);
  auto made = make_dirs(path::dir(p));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << p;
}

RunResult E2eTest::run(const std::vector<std::string>& args, const RunOptions& opts) {
  return finish(start(args, opts));
}

SpawnOptions E2eTest::yot_spawn(const std::vector<std::string>& args,
                                const RunOptions& opts) const {
  // An empty cwd means the project root, an absolute one is used as is, and a relative one is
  // taken below the root: "a" becomes link_ + "/a".
  std::string cwd = opts.cwd.empty()         ? link_
                    : path::is_abs(opts.cwd) ? opts.cwd
                                             : path::join(link_, opts.cwd);

  std::vector<std::string> env;
  for (std::string& item : current_environment()) {
    // Settings from the environment of the test run must not leak into the program. PWD and TMPDIR
    // are dropped here because fresh values are added below, and a second entry of the same name
    // would be ambiguous.
    if (item.starts_with("YOT_") || item.starts_with("PWD=") || item.starts_with("TMPDIR=")) {
      continue;
    }
    bool unset = false;
    // The "=" makes the match exact: unsetting HOME leaves HOMEBREW=1 alone.
    for (const std::string& name : opts.unset) unset = unset || item.starts_with(name + "=");
    if (!unset) env.push_back(std::move(item));
  }
  // PWD names the directory by way of the link, a spelling that getcwd would not give back.
  env.push_back("PWD=" + cwd);
  env.push_back("TMPDIR=" + tmp_);
  // Applied after the filter, so a test can still pass YOT_ variables of its own.
  env = with_env(std::move(env), opts.env);

  SpawnOptions spawn;
  if (opts.shell_prefix.empty()) {
    spawn.argv = {"yot"};
    spawn.program = yot_binary();
  } else {
    // The first word after the script becomes $0 and the rest "$@", so arguments need no quoting.
    // Because of exec the program replaces the shell and keeps its pid, so signals and the exit
    // status belong to yot and not to sh.
    spawn.argv = {"sh", "-c", opts.shell_prefix + "\nexec \"$0\" \"$@\"", yot_binary()};
    spawn.program = "/bin/sh";
  }
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = std::move(env);
  spawn.dir = cwd;
  // The group's id equals the child's pid, which is what lets kill(-pid) reach its recipes too, as
  // long as they stay in the group.
  spawn.new_process_group = true;
  return spawn;
}

Started E2eTest::start(const std::vector<std::string>& args, const RunOptions& opts) {
  Started started;
  started.timeout_seconds = opts.timeout_seconds;
  // Each start gets its own pair of files, so several programs running at once in one test do not
  // mix their output.
  int n = runs_++;
  started.out_path = fmt::format("{}/run{}.out", base_, n);
  started.err_path = fmt::format("{}/run{}.err", base_, n);
  int out = ::open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot create output files in " << base_;
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return started;
  }

  SpawnOptions spawn = yot_spawn(args, opts);
  spawn.std_in = StdStream::null();
  spawn.std_out = StdStream::fd(out);
  spawn.std_err = StdStream::fd(err);
  auto pid = spawn_process(spawn);
  ::close(out);
  ::close(err);
  if (!pid) {
    ADD_FAILURE() << pid.error().message();
    return started;
  }
  started.pid = *pid;
  groups_.push_back(*pid);
  return started;
}

RunResult E2eTest::run_in_terminal(const std::vector<std::string>& args, const RunOptions& opts) {
  RunResult result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
    if (master >= 0) ::close(master);
    return result;
  }
  struct winsize size {};
  // The size is set before the program starts, so it is already right when first asked for.
  size.ws_row = 24;
  size.ws_col = kTerminalColumns;
  ::ioctl(master, TIOCSWINSZ, &size);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ADD_FAILURE() << "cannot open the terminal's other end: " << std::strerror(errno);
    ::close(master);
    return result;
  }
  SpawnOptions spawn = yot_spawn(args, opts);
  spawn.std_in = StdStream::fd(slave);
  spawn.std_out = StdStream::fd(slave);
  spawn.std_err = StdStream::fd(slave);
  // Our copy of this end is closed right after the spawn. While it stayed open, the read loop
  // below would never see EIO.
  auto pid = spawn_process(spawn);
  ::close(slave);
  if (!pid) {
    ADD_FAILURE() << pid.error().message();
    ::close(master);
    return result;
  }
  groups_.push_back(*pid);

  // Read until every holder of the terminal's other end has closed it
  // (EIO), so the program never blocks on a full terminal.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  char buf[4096];
  bool interrupted = false;
  for (;;) {
    struct pollfd pfd {
      master, POLLIN, 0
    };
    // The short timeout brings a silent program back to the deadline check ten times a second.
    int ready = ::poll(&pfd, 1, 100);
    if (ready > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        result.err.append(buf, static_cast<size_t>(n));
        // The search covers all the text so far, so a phrase split over two reads is still found.
        // The flag limits it to one SIGINT, which goes to yot alone and not to its group.
        if (!interrupted && !opts.interrupt_when_shown.empty() &&
            result.err.find(opts.interrupt_when_shown) != std::string::npos) {
          ::kill(*pid, SIGINT);
          interrupted = true;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "yot still running in a terminal after " << opts.timeout_seconds
                    << "s; killed. Terminal so far:\n"
                    << result.err;
      ::kill(-*pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  int wstatus = 0;
  ::waitpid(*pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    result.status.exited = true;
    result.status.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status.signal = WTERMSIG(wstatus);
  }
  return result;
}

// Replays the bytes as a terminal would and returns the final text. "abc\rxy" gives "xyc", since a
// carriage return only moves back, while "abc\r\x1b[Kxy" gives "xy", since the K sequence first
// cuts the line at the cursor. Each byte counts as one column, and long lines are not wrapped.
std::string terminal_screen(std::string_view bytes) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Skips the digits and semicolons, so end is at the final letter: for "\x1b[1;31m" starting
      // at 0 it is 6, the "m". The loop's own increment then steps past it. A sequence cut off by
      // the end of the input ends the loop.
      size_t end = i + 2;
      while (end < bytes.size() &&
             (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) {
        ++end;
      }
      if (end < bytes.size() && bytes[end] == 'K' && col < line.size()) line.resize(col);
      i = end;  // other sequences (colours) change nothing a test reads
    } else {
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.resize(col, ' ');
        line.push_back(c);
      }
      ++col;
    }
  }
  std::string screen;
  for (size_t i = 0; i < lines.size(); ++i) {
    screen += lines[i];
    if (i + 1 < lines.size()) screen += '\n';
  }
  return screen;
}

RunResult E2eTest::finish(const Started& started) {
  RunResult result;
  if (started.pid < 0) return result;
  // The time allowed counts from this call, not from start(), so a test may work with a running
  // program first.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(started.timeout_seconds);
  int wstatus = 0;
  for (;;) {
    // WNOHANG returns 0 while the program still runs, which falls through to the deadline check
    // and a short sleep.
    pid_t got = ::waitpid(started.pid, &wstatus, WNOHANG);
    if (got == started.pid) break;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid " << started.pid << ": " << errno;
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // After the report the whole group is killed and the program reaped, so the status below is
      // filled in for this case too.
      ADD_FAILURE() << "yot still running after " << started.timeout_seconds
                    << "s; killed. stderr so far:\n"
                    << read_file(started.err_path).value_or("");
      ::kill(-started.pid, SIGKILL);
      ::waitpid(started.pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) {
    result.status.exited = true;
    result.status.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status.signal = WTERMSIG(wstatus);
  }
  // As the output is in files, a recipe that outlives yot cannot hold up this read as it would
  // with a pipe.
  result.out = read_file(started.out_path).value_or("");
  result.err = read_file(started.err_path).value_or("");
  return result;
}

RunResult E2eTest::build(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"build"};
  args.insert(args.end(), words.begin(), words.end());
  RunResult r = run(args);
  r.err = without_durations(r.err);
  return r;
}

// Returns what the project's "runs" file gained since the last call and empties it, so each call
// covers one step of a test. A file not yet written reads as empty.
std::string E2eTest::runs() {
  std::string r = read("runs");
  write("runs", "");
  return r == "<missing>" ? "" : r;
}

std::string E2eTest::read(std::string_view rel) const {
  // A missing file yields a marker instead of a failure, so a comparison fails with a readable
  // value.
  return read_file(path::join(link_, rel)).value_or("<missing>");
}

bool E2eTest::exists(std::string_view rel) const {
  struct stat st;
  // lstat does not follow the last link, so a dangling link counts as existing.
  return ::lstat(path::join(link_, rel).c_str(), &st) == 0;
}

bool E2eTest::wait_for(std::string_view rel) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exists(rel)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string E2eTest::link_text(std::string_view rel) const {
  char buf[4096];
  ssize_t n = ::readlink(path::join(link_, rel).c_str(), buf, sizeof buf);
  if (n < 0) return "<not a link>";
  // readlink adds no terminating zero; the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

// The helpers bring their own "#!/bin/sh" line, so the body is given without one. wait_until
// repeats a command up to 3000 times with 0.01 s between, about 30 s or more, then names it on
// stderr and returns 1.
std::string recipe_with_waits(std::string_view body) {
  // Shell built-ins only where a function is polled: starting a process for
  // every look would stretch each wait. engine_idle reads each thread's
  // state twice over: a thread started while the first pass ran shows in the
  // second. A thread blocked on a mutex
  // sleeps too, but only while the holder runs (the engine holds no mutex
  // across a wait), and the holder is seen running.
  static constexpr std::string_view kFunctions = R"sh(#!/bin/sh
wait_until() {
  _i=0
  until "$@"; do
    if [ $_i -ge 3000 ]; then
      echo "gave up waiting: $*" >&2
      return 1
    fi
    sleep 0.01
    _i=$((_i + 1))
  done
}
lock_awaited() {
  _ino=$(stat -c %i "$1" 2>/dev/null) || return 1
  grep -Eq "^[0-9]+: -> FLOCK +[A-Z]+ +[A-Z]+ +[0-9]+ [0-9a-f]+:[0-9a-f]+:$_ino " /proc/locks
}
asleep_in_yot() {
  { read -r _c < /proc/$1/comm && read -r _s < /proc/$1/stat; } 2>/dev/null || return 1
  [ "$_c" = yot ] || return 1
  case ${_s##*) } in
    S*) return 0 ;;
    *) return 1 ;;
  esac
}
engine_idle() {
  for _pass in 1 2; do
    for _t in /proc/$PPID/task/*/stat; do
      { read -r _s < "$_t"; } 2>/dev/null || continue
      case ${_s##*) } in
        S*) ;;
        *) return 1 ;;
      esac
    done
  done
}
)sh";
  // The stat files hold the process name in parentheses, and it may itself contain spaces or ")".
  // Cutting through the last ") " leaves the state first: "7 (a) b) S 1" becomes "S 1".
  // engine_idle looks at $PPID, so it only makes sense in a recipe's own shell, started directly
  // by the engine. lock_awaited matches the "->" lines of /proc/locks, which mark waiters, by the
  // file's inode.
  return std::string(kFunctions) + std::string(body);
}

std::string without_durations(const std::string& text) {
  // A seconds or milliseconds part is required, with hours and minutes optional before it:
  // "1m2.5s" and "250ms" each become one T, while "2 built" and a bare "5m" stay.
  static const std::regex duration(R"(\b(\d+h)?(\d+m)?\d+(\.\d+)?(ms|s)\b)");
  return std::regex_replace(text, duration, "T");
}

int free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding with port 0 lets the kernel pick a port, and getsockname tells which one. The port is
  // not reserved for the caller afterwards.
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

UniqueFd connect_loopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is an ordinary answer here, given as an invalid descriptor, because
  // wait_for_listener() keeps trying until one succeeds.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

bool wait_for_listener(int port) {
  for (int i = 0; i < 3000; ++i) {
    // The probe is a real connection, dropped at once, so the server under test sees one extra
    // client that sends nothing. With 3000 tries 10 ms apart, giving up takes at least 30 s.
    if (connect_loopback(port).valid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace yot::e2e
