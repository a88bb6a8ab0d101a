/*
 * Starts child processes with posix_spawn, waits for them, and does the jobs around that: finding
 * programs along a directory list, building environments, reading process ids. spawn_process
 * settles the program path first, then fills a SpawnSetup with stream, directory and signal
 * settings, and only then spawns. The pid it returns has to be reaped by the caller, which is what
 * wait_process does. Nothing is remembered between calls; the functions read the process's
 * environment but do not change it.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace yot {
namespace {

// Owns the posix_spawn attribute objects for one call.
class SpawnSetup {
 public:
  // Each init result is kept separately, so that the destructor destroys just the objects that
  // were set up. ok() must hold before fa() or attr() is used.
  SpawnSetup() {
    fa_ok_ = posix_spawn_file_actions_init(&fa_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (fa_ok_) posix_spawn_file_actions_destroy(&fa_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    // Runs on every return from spawn_process, so the parent's copies are closed after an early
    // error as well as after a start.
    for (int fd : dups_) ::close(fd);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return fa_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* fa() { return &fa_; }
  posix_spawnattr_t* attr() { return &attr_; }
  // Keeps a descriptor to close once the child has started.
  void own(int fd) { dups_.push_back(fd); }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  bool fa_ok_ = false;
  bool attr_ok_ = false;
  std::vector<int> dups_;
};

// The regular-file test matters because a directory can pass X_OK too, where it means permission
// to search. stat follows symbolic links, so a link to an executable counts.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers lead into the strings of `items`, which must outlive the result unchanged. The null
// at the end is how exec finds where argv and envp stop.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  const char* name = strsignal(signal);
  std::string text = name != nullptr ? name : fmt::format("signal {}", signal);
  // Lowers a first ASCII capital, so "Killed" gives "signal: killed".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

Result<pid_t> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return make_error("start: empty argument list");
  std::string program = options.program.empty() ? options.argv[0] : options.program;
  if (program.find('/') == std::string::npos) {
    auto found = look_path(program);
    // The lookup's own error is replaced by ENOENT, so an unknown bare name reads like a missing
    // path.
    if (!found) return os_error("start", program, ENOENT);
    program = *found;
  }

  SpawnSetup setup;
  if (!setup.ok()) return os_error("start", program, ENOMEM);

  // Every redirected source is first copied to a close-on-exec descriptor
  // above 2, so that redirections cannot clobber each other (stdout to fd 2
  // and stderr to fd 1) and a source already at its target still has its
  // close-on-exec flag cleared by the dup2 in the child.
  const std::array<const StdStream*, 3> streams = {&options.std_in, &options.std_out,
                                                   &options.std_err};
  for (int target = 0; target < 3; ++target) {
    const StdStream& s = *streams[static_cast<size_t>(target)];
    int rc = 0;
    if (s.kind() == StdStream::Kind::kNull) {
      rc = posix_spawn_file_actions_addopen(setup.fa(), target, "/dev/null", O_RDWR, 0);
    } else if (s.kind() == StdStream::Kind::kFd) {
      int copy = fcntl(s.descriptor(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return os_error("start", program, errno);
      // The copy must stay open until posix_spawn returns, because the dup2 is carried out in the
      // child. Owning it before the next call that can fail means no return leaks it.
      setup.own(copy);
      rc = posix_spawn_file_actions_adddup2(setup.fa(), copy, target);
    }
    if (rc != 0) return os_error("start", program, rc);
  }
  // Done as a child action because a chdir here would move every thread of the parent.
  if (!options.dir.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(setup.fa(), options.dir.c_str());
    if (rc != 0) return os_error("start", program, rc);
  }

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // The mask, default set and group stored below take effect only if their flags are set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &all);
  // Group 0 asks for a new group whose id is the child's own pid.
  if (rc == 0 && options.new_process_group) rc = posix_spawnattr_setpgroup(setup.attr(), 0);
  if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return os_error("start", program, rc);

  std::vector<char*> argv = c_strings(options.argv);
  std::vector<char*> envp = c_strings(options.env);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (or chdir) in the child
  // through its return value and reaps that child itself.
  rc = posix_spawn(&pid, program.c_str(), setup.fa(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) {
    // The child's chdir and exec failures arrive as one error number; name
    // the directory when it is the directory that is wrong.
    if (!options.dir.empty()) {
      struct stat st;
      int dir_err = 0;
      // The parent's working directory is where the child started, so a relative `dir` means the
      // same place in this check.
      if (::stat(options.dir.c_str(), &st) != 0) {
        dir_err = errno;
      } else if (!S_ISDIR(st.st_mode)) {
        dir_err = ENOTDIR;
      }
      if (dir_err != 0) return wrap(os_error("chdir", options.dir, dir_err), "start {}", program);
    }
    return os_error("start", program, rc);
  }
  return pid;
}

Result<ExitStatus> wait_process(pid_t pid) {
  int status = 0;
  for (;;) {
    // Without WUNTRACED a child that is merely stopped is not reported, so the status describes an
    // exit or a death by signal.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return os_error("wait", std::to_string(pid), errno);
  }
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// The first match from the left wins. A list "a::b" gives the elements "a", "" and "b"; an empty
// list still gives one empty element, so "./name" is tried.
Result<std::string> look_path(const std::string& name, std::string_view path_list) {
  if (name.find('/') != std::string::npos) return name;
  if (!name.empty()) {
    size_t pos = 0;
    for (;;) {
      size_t colon = path_list.find(':', pos);
      std::string_view dir = path_list.substr(
          pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
      if (is_executable_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  }
  return Error(fmt::format("find {}: executable file not found in PATH", name),
               ErrorCode::kNotFound);
}

Result<std::string> look_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return look_path(name, path != nullptr ? path : "");
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> with_env(std::vector<std::string> env,
                                  const std::vector<std::string>& overrides) {
  // Without a '=' find gives npos and the whole item is the key, so "C" and "C=5" have the same
  // key.
  auto key_of = [](std::string_view item) { return item.substr(0, item.find('=')); };
  for (const std::string& item : overrides) {
    // The key views the override, not `env`, so it stays valid while items of `env` are replaced
    // and erased.
    std::string_view key = key_of(item);
    bool placed = false;
    for (auto it = env.begin(); it != env.end();) {
      if (key_of(*it) != key) {
        ++it;
      } else if (!placed) {
        *it = item;
        placed = true;
        ++it;
      } else {
        // A later duplicate: setting A=x in {A=1, B=2, A=3} rewrites the first item and drops the
        // third.
        it = env.erase(it);
      }
    }
    if (!placed) env.push_back(item);
  }
  return env;
}

// Refusing a leading zero also rules out 0, which kill would take as the caller's own process
// group.
std::optional<pid_t> parse_pid(std::string_view text) {
  // Nine digits stay below the largest pid_max (2^22) and far from overflow.
  if (text.empty() || text.size() > 9 || text[0] == '0') return std::nullopt;
  pid_t pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Signal 0 checks the target without sending anything. EPERM still means the process exists, and
// so does a child that has ended but is not yet reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace yot
