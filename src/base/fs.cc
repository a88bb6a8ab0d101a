#include "base/fs.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"

namespace yot {
namespace {

// The process identifier, asked for once (glibc does not cache it, and a
// suffix is made for every file placed) and again in a forked child.
pid_t current_pid() {
  static std::atomic<pid_t> pid = [] {
    ::pthread_atfork(nullptr, nullptr, [] { pid.store(::getpid(), std::memory_order_relaxed); });
    return ::getpid();
  }();
  return pid.load(std::memory_order_relaxed);
}

}  // namespace

namespace {

// Reads from `fd` to its end, or fails once more than `max_bytes` arrive.
// A regular file is read straight into the string in one call for its
// announced size (one byte more, to see it did not grow); anything else,
// and a file that grew, in pieces of 64 KiB.
Result<std::string> read_fd(int fd, const std::string& path, size_t max_bytes) {
  constexpr size_t kPiece = 65536;
  std::string out;
  size_t announced = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    announced = std::min(static_cast<size_t>(st.st_size), max_bytes);
  }
  size_t piece = announced > 0 ? announced + 1 : kPiece;
  for (;;) {
    const size_t have = out.size();
    ssize_t n = 0;
    out.resize_and_overwrite(have + piece, [&](char* p, size_t) {
      n = ::read(fd, p + have, piece);
      return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", path, errno);
    }
    if (n == 0) return out;
    if (out.size() > max_bytes) return make_error("{}: larger than {} bytes", path, max_bytes);
    // Exactly the announced size, short of what was asked: the end.
    if (announced > 0 && out.size() == announced && static_cast<size_t>(n) < piece) return out;
    piece = kPiece;
  }
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", path, errno);
  return read_fd(fd.get(), path, SIZE_MAX);
}

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it is
  // refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return os_error("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return make_error("{}: not a regular file", path);
  }
  return read_fd(fd.get(), path, max_bytes);
}

Result<void> write_full(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// mkdir that accepts a directory already there; false with errno on ENOENT,
// so the caller can make the parent first.
Result<bool> make_one_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return os_error("mkdir", path, ENOTDIR);
  }
  if (err == ENOENT) return false;
  return os_error("mkdir", path, err);
}

// The end of the parent of path[0, end), without the separators before the
// last element; 0 when there is none to make.
size_t parent_end(const std::string& path, size_t end) {
  size_t slash = path.find_last_of('/', end - 1);
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  return slash == std::string::npos ? 0 : slash;
}

}  // namespace

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  // Most callers ask for directories that exist already: one stat, and
  // nothing that writes.
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  // Climb until a mkdir succeeds, then make the rest on the way down. A
  // loop rather than recursion: paths from archives can hold thousands of
  // elements.
  std::vector<size_t> ends{path.size()};
  for (;;) {
    std::string dir = path.substr(0, ends.back());
    TRY_ASSIGN(bool made, make_one_dir(dir, mode));
    if (made) break;
    size_t parent = parent_end(path, ends.back());
    if (parent == 0) return os_error("mkdir", dir, ENOENT);
    ends.push_back(parent);
  }
  ends.pop_back();
  while (!ends.empty()) {
    std::string dir = path.substr(0, ends.back());
    ends.pop_back();
    TRY_ASSIGN(bool made, make_one_dir(dir, mode));
    if (!made) return os_error("mkdir", dir, ENOENT);
  }
  return {};
}

Result<std::string> read_link(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) return os_error("readlink", path, errno);
  text.resize(static_cast<size_t>(n));
  return text;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_real_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error("realpath", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<void> remove_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return os_error("remove", path, ec.value());
  return {};
}

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string tmp_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  char digits[16];
  size_t len = 0;
  do {
    digits[len++] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n != 0);
  std::string out(digits, len);
  std::reverse(out.begin(), out.end());
  out += '.';
  out += std::to_string(current_pid());
  return out;
}

}  // namespace yot
