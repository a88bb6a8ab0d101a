// Watching with inotify. Each wait creates a fresh notifier and closes it
// before returning, so changes made while the next build runs are not
// seen by the watch after it; the build reads the files anew anyway.
// Watches are per directory (inotify does not recurse), which is why the
// recorded paths are reduced to their directories first.
#include "cli/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/log.h"
#include "base/path.h"
#include "base/unique_fd.h"

namespace yot {
namespace {

constexpr uint32_t kChangeMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kQuietMillis = 50;
constexpr std::string_view kClosed = "watcher closed";

// Reads one batch of events and tells whether any of them is relevant.
// `dirs` maps watch descriptors to their directories, to name the paths.
Result<bool> read_events(int fd, const std::map<int, std::string>& dirs) {
  alignas(struct inotify_event) char buf[16384];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error(errno_text(errno));
  if (n == 0) return Error(std::string(kClosed));
  bool relevant = false;
  for (char* p = buf; p < buf + n;) {
    auto* ev = reinterpret_cast<struct inotify_event*>(p);
    p += sizeof(struct inotify_event) + ev->len;
    // A full queue lost events: assume the worst.
    if ((ev->mask & IN_Q_OVERFLOW) != 0) {
      relevant = true;
      continue;
    }
    auto it = dirs.find(ev->wd);
    if (it == dirs.end()) continue;
    std::string name = ev->len > 0 ? std::string(ev->name) : "";
    std::string path = name.empty() ? it->second : path::join(it->second, name);
    if (is_relevant_event(path, ev->mask)) relevant = true;
  }
  return relevant;
}

// Waits up to `millis` for the notifier to become readable; false on
// timeout.
Result<bool> wait_readable(int fd, int millis) {
  struct pollfd pfd = {fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&pfd, 1, millis);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return Error(errno_text(errno));
  }
}

// Discards events until none has arrived for the quiet period. Errors
// while draining are dropped: the change that matters is already seen.
void drain_events(int fd, const std::map<int, std::string>& dirs) {
  for (;;) {
    auto ready = wait_readable(fd, kQuietMillis);
    if (!ready || !*ready) return;
    (void)read_events(fd, dirs);
  }
}

}  // namespace

bool is_relevant_event(std::string_view path, uint32_t mask) {
  if ((mask & kChangeMask) == 0) return false;
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return !(name.starts_with('.') || name.ends_with('~') || name.ends_with(".swp"));
}

Result<void> watch_until_change(const std::set<std::string>& paths) {
  std::set<std::string> dirs;
  for (const std::string& p : paths) {
    struct stat st;
    dirs.insert(::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? p : path::dir(p));
  }

  UniqueFd notifier(::inotify_init1(IN_CLOEXEC));
  if (!notifier.valid()) return make_error("create watcher: {}", errno_text(errno));
  std::map<int, std::string> watched;
  for (const std::string& dir : dirs) {
    int wd = ::inotify_add_watch(notifier.get(), dir.c_str(), kChangeMask | IN_ONLYDIR);
    if (wd >= 0) {
      watched.emplace(wd, dir);
    } else if (errno != ENOENT) {
      log_line(fmt::format("watch: cannot watch {}: {}", dir, errno_text(errno)));
    }
  }
  write_all(STDERR_FILENO, fmt::format("watching {} directories...\n", dirs.size()));

  for (;;) {
    auto relevant = read_events(notifier.get(), watched);
    if (!relevant) {
      if (relevant.error().message() == kClosed) return relevant.error();
      return wrap(relevant.error(), "watcher error");
    }
    if (!*relevant) continue;
    drain_events(notifier.get(), watched);
    return {};
  }
}

}  // namespace yot
