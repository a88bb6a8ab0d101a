// Watching with inotify. One notifier serves every pass: the directories
// known before a pass stay watched while it runs, so an edit saved during
// the pass is queued and starts the next one. Directories first known from
// the pass's own records get their watch after it; a change made to those
// before then is for the caller to find by comparing the records (see
// unwatched_change). Watches are per directory (inotify does not recurse),
// which is why the recorded paths are reduced to directories first.
#include "cli/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/path.h"
#include "store/glob.h"

namespace yot {
namespace {

constexpr uint32_t kEntryChanges = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kEntryComesOrGoes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kSelfGoes = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kQuietMillis = 50;
constexpr std::string_view kClosed = "watcher closed";

bool is_scratch_name(std::string_view name) {
  return name.starts_with('.') || name.ends_with('~') || name.ends_with(".swp");
}

}  // namespace

bool is_relevant_event(const DirWatch& dir, std::string_view name, uint32_t mask) {
  if ((mask & kSelfGoes) != 0) return true;
  if (name.empty()) return false;
  if (dir.whole) return (mask & kEntryChanges) != 0 && !is_scratch_name(name);
  if ((mask & kEntryComesOrGoes) != 0 && dir.toward.contains(std::string(name))) return true;
  return (mask & kEntryChanges) != 0 && !is_scratch_name(name) &&
         std::ranges::any_of(dir.matching, [&](const std::string& pattern) {
           return shell_match(pattern, name).value_or(false);
         });
}

std::vector<FileId> own_output_files() {
  std::vector<FileId> files;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileId id{st.st_dev, st.st_ino};
    if (std::ranges::find(files, id) == files.end()) files.push_back(id);
  }
  return files;
}

Result<Watcher> Watcher::create(std::vector<FileId> ignored) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC));
  if (!fd.valid()) return make_error("create watcher: {}", errno_text(errno));
  return Watcher(std::move(fd), std::move(ignored));
}

void Watcher::watch(const WatchDirs& dirs) {
  std::map<int, Entry> entries;
  std::map<std::string, int> wds;
  for (const auto& [dir, how] : dirs) {
    int wd = -1;
    if (auto known = wds_.find(dir); known != wds_.end() && entries_.contains(known->second)) {
      wd = known->second;
    } else {
      wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kEntryChanges | kSelfGoes | IN_ONLYDIR);
      if (wd < 0) {
        if (errno != ENOENT) {
          log_line(fmt::format("watch: cannot watch {}: {}", dir, errno_text(errno)));
        }
        continue;
      }
    }
    wds[dir] = wd;
    // Two paths to one directory share its watch and what each watches.
    auto [entry, added] = entries.try_emplace(wd, Entry{dir, how});
    if (!added) entry->second.how.merge(how);
  }
  for (const auto& [wd, entry] : entries_) {
    if (!entries.contains(wd)) ::inotify_rm_watch(fd_.get(), wd);
  }
  entries_ = std::move(entries);
  wds_ = std::move(wds);
  wanted_ = dirs.size();
}

WatchDirs Watcher::watching() const {
  WatchDirs dirs;
  for (const auto& [dir, wd] : wds_) {
    if (auto entry = entries_.find(wd); entry != entries_.end()) dirs[dir] = entry->second.how;
  }
  return dirs;
}

bool Watcher::to_ignored_file(const std::string& path, uint32_t mask) const {
  if (ignored_.empty() || (mask & kEntryChanges) != IN_MODIFY) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return std::ranges::find(ignored_, FileId{st.st_dev, st.st_ino}) != ignored_.end();
}

Result<bool> Watcher::read_events() {
  alignas(struct inotify_event) char buf[16384];
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return make_error("watcher error: {}", errno_text(errno));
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
    auto it = entries_.find(ev->wd);
    if (it == entries_.end()) continue;
    if ((ev->mask & IN_IGNORED) != 0) {
      // The directory went away (its removal was an event of its own):
      // the next watch() tries it afresh.
      entries_.erase(it);
      continue;
    }
    const std::string name = ev->len > 0 ? std::string(ev->name) : "";
    const Entry& entry = it->second;
    if (!is_relevant_event(entry.how, name, ev->mask)) continue;
    if (!name.empty() && to_ignored_file(path::join(entry.dir, name), ev->mask)) continue;
    relevant = true;
  }
  return relevant;
}

Result<bool> Watcher::wait_readable(int millis) const {
  struct pollfd pfd = {fd_.get(), POLLIN, 0};
  for (;;) {
    int r = ::poll(&pfd, 1, millis);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return make_error("watcher error: {}", errno_text(errno));
  }
}

Result<bool> Watcher::take_events() {
  bool relevant = false;
  for (;;) {
    TRY_ASSIGN(bool ready, wait_readable(0));
    if (!ready) return relevant;
    TRY_ASSIGN(bool batch, read_events());
    relevant = relevant || batch;
  }
}

Result<void> Watcher::wait_for_change(bool changed) {
  write_all(STDERR_FILENO, fmt::format("watching {} directories...\n", wanted_));
  while (!changed) changed = TRY(read_events());
  // Discard events until none has arrived for the quiet period. Errors
  // while draining are dropped: the change that matters is already seen.
  for (;;) {
    auto ready = wait_readable(kQuietMillis);
    if (!ready || !*ready) return {};
    (void)read_events();
  }
}

}  // namespace yot
