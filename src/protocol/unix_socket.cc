/*
 * Opens Unix-domain stream sockets and writes to them. Listening and connecting both build the
 * address first, then create the socket, and hand the open descriptor to the caller, who must
 * close it; on failure they close it themselves.
 */
#include "protocol/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yot {
namespace {

// Fills `addr` for `path`; false when the path does not fit.
bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Strictly shorter, so the zeroed buffer keeps a terminating NUL: with a 108-byte sun_path, 107
  // bytes fit.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Result<int> listen_unix(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) return os_error("listen", path, ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("listen", path, errno);
  // bind fails if the path already exists, so callers remove a leftover file first.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return os_error("listen", path, err);
  }
  return fd;
}

Result<int> dial_unix(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) return os_error("connect", path, ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("connect", path, errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return os_error("connect", path, err);
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace yot
