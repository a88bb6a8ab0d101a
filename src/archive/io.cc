/*
 * Reads descriptors through a small buffered layer and offers helpers that work on any Source.
 * InputFile refills its buffer through read_fd(), which also enforces the byte limit, and peek()
 * and read() both serve from that buffer. A read of zero bytes means the end throughout.
 */
#include "archive/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yot::archive {

Error unexpected_end() { return Error("unexpected end of input", ErrorCode::kInvalid); }

Result<UniqueFd> open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open", path, errno);
  return UniqueFd(fd);
}

Result<size_t> read_some(int fd, char* buf, size_t n, std::string_view name) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return os_error("read", name, errno);
  }
}

// Loops because a Source may return less than asked; a count below n tells the caller that the
// input ended.
Result<size_t> read_full(Source& src, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    TRY_ASSIGN(size_t got, src.read(buf + have, n - have));
    if (got == 0) break;
    have += got;
  }
  return have;
}

Result<void> skip_exact(Source& src, uint64_t n) {
  char buf[16384];
  while (n > 0) {
    size_t want = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    TRY_ASSIGN(size_t got, src.read(buf, want));
    if (got == 0) return unexpected_end();
    n -= got;
  }
  return {};
}

InputFile::InputFile(int fd, std::string name, uint64_t limit)
    : fd_(fd), name_(std::move(name)), limit_(limit), buf_(new char[kBufferSize]) {}

Result<size_t> InputFile::read_fd(char* buf, size_t n) {
  // limit_ counts what may still be taken from the descriptor, so reaching it looks like an
  // ordinary end of file.
  if (n > limit_) n = static_cast<size_t>(limit_);
  if (n == 0) return size_t{0};
  TRY_ASSIGN(size_t got, read_some(fd_, buf, n, name_));
  limit_ -= got;
  return got;
}

Result<std::string_view> InputFile::peek() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    TRY_ASSIGN(end_, read_fd(buf_.get(), kBufferSize));
  }
  return std::string_view(buf_.get() + pos_, end_ - pos_);
}

Result<size_t> InputFile::read(char* buf, size_t n) {
  // A large read with nothing buffered goes straight to the caller's memory and saves a copy.
  if (pos_ == end_ && n >= kBufferSize) return read_fd(buf, n);
  TRY_ASSIGN(std::string_view have, peek());
  size_t take = have.size() < n ? have.size() : n;
  std::memcpy(buf, have.data(), take);
  pos_ += take;
  return take;
}

Result<uint64_t> InputFile::offset() const {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return os_error("seek", name_, errno);
  // The descriptor is ahead by the bytes still buffered: at 5000 with 200 unread, the logical
  // position is 4800.
  return static_cast<uint64_t>(at) - (end_ - pos_);
}

}  // namespace yot::archive
