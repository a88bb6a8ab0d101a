/*
 * Closes owned descriptors, either dropping the close error or returning it.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace yot {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held keeps it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close(std::string_view name) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error("close", name, errno);
  return {};
}

}  // namespace yot
