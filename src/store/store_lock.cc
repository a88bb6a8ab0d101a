/*
 * Opens the store's lock file afresh for each hold and waits in flock until the requested mode is
 * granted. The descriptor moves into the returned StoreLock, so the hold lasts as long as that
 * object.
 */
#include "store/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/fs.h"
#include "base/path.h"

namespace yot {

std::string store_lock_path(const std::string& store_dir) {
  return path::join(store_dir, "gc.lock");
}

Result<StoreLock> StoreLock::take(const std::string& store_dir, int operation) {
  const std::string file = store_lock_path(store_dir);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  // With O_CREAT, ENOENT points to a missing directory, so it is made and the open repeated once.
  if (!fd.valid() && errno == ENOENT) {
    TRY(make_dirs(store_dir));
    fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  }
  if (!fd.valid()) return os_error("open", file, errno);
  // A signal may interrupt the wait with EINTR, which only restarts it.
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return os_error("flock", file, errno);
  }
  StoreLock lock;
  lock.fd_ = std::move(fd);
  return lock;
}

Result<StoreLock> StoreLock::shared(const std::string& store_dir) {
  return take(store_dir, LOCK_SH);
}

Result<StoreLock> StoreLock::exclusive(const std::string& store_dir) {
  return take(store_dir, LOCK_EX);
}

}  // namespace yot
