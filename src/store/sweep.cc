#include "store/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "base/fs.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

namespace yot {
namespace {

size_t sweep_dir(const std::string& dir, int depth, time_t cutoff, const NameOwner& owner) {
  // Unsorted and without a status query per entry: a store directory can
  // hold many thousands of names, and only temporary ones are looked at.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string entry = dir + "/" + std::string(name);
    if (std::optional<pid_t> pid = owner(name)) {
      struct stat st;
      if (::lstat(entry.c_str(), &st) == 0 && st.st_mtime <= cutoff && process_gone(*pid) &&
          remove_all(entry)) {
        ++removed;
      }
    } else if (depth > 1 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      removed += sweep_dir(entry, depth - 1, cutoff, owner);
    }
  }
  return removed;
}

}  // namespace

size_t sweep_orphans(const std::string& dir, int depth, std::chrono::seconds min_age,
                     const NameOwner& owner) {
  time_t cutoff = ::time(nullptr) - static_cast<time_t>(min_age.count());
  return sweep_dir(dir, depth, cutoff, owner);
}

bool sweep_due(const std::string& stamp, std::chrono::seconds interval) {
  struct stat st;
  if (::stat(stamp.c_str(), &st) == 0 &&
      st.st_mtime > ::time(nullptr) - static_cast<time_t>(interval.count())) {
    return false;
  }
  UniqueFd fd(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  // A stamp that cannot be written would make every run sweep.
  if (!fd.valid() || ::futimens(fd.get(), nullptr) != 0) return false;
  return true;
}

}  // namespace yot
