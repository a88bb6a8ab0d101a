// An owned file descriptor: closed when the owner goes away, moved but
// never copied, so a descriptor has exactly one owner at any time and no
// error path can leak it or close it twice.
#pragma once

#include <string_view>

#include "base/error.h"

namespace yot {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; -1 when there is none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the object holds none afterwards.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor, if any (its close error is dropped), and
  // takes ownership of `fd`.
  void reset(int fd = -1);
  // Closes now and reports a failed close ("close <name>: ..."), which for
  // a written file can be the first sign of a failed write. EINTR is not a
  // failure: the descriptor is gone either way on Linux. Holds none after.
  Result<void> close(std::string_view name);

 private:
  int fd_ = -1;
};

}  // namespace yot
