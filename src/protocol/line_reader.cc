/*
 * Cuts a byte stream into lines without copying them out: next() searches the bytes between start_
 * and end_ for a newline and reads more when none is there. The returned views point into buf_,
 * which the following call may shift, grow or overwrite.
 */
#include "protocol/line_reader.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yot {

std::string line_limit_error(std::string_view what) {
  return fmt::format("{} longer than the {} MiB line limit", what, kLineBufferMax >> 20);
}

LineReader::LineReader(int fd) : fd_(fd) { buf_.resize(kLineBufferStart); }

LineReader::Status LineReader::next(std::string_view* line) {
  if (stopped_ != Status::kLine) return stopped_;
  for (;;) {
    const char* base = buf_.data() + start_;
    size_t avail = end_ - start_;
    if (const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      size_t len = static_cast<const char*>(nl) - base;
      // Step over the newline while len still counts the "\r": for "ab\r\n" start_ moves by 4 and
      // the view holds 2 bytes.
      start_ += len + 1;
      scanned_ = 0;
      if (len > 0 && base[len - 1] == '\r') --len;
      *line = std::string_view(base, len);
      return Status::kLine;
    }
    // Counted from start_, so it stays right after the memmove, and a line arriving in many reads
    // is not searched from its beginning again.
    scanned_ = avail;
    if (avail == 0) start_ = end_ = 0;
    // A read into zero bytes would return 0 and pass for the end of the stream.
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        // Make room by moving the partial line to the front.
        std::memmove(buf_.data(), base, avail);
        start_ = 0;
        end_ = avail;
      } else if (buf_.size() < kLineBufferMax) {
        buf_.resize(buf_.size() * 2 > kLineBufferMax ? kLineBufferMax : buf_.size() * 2);
      } else {
        stopped_ = Status::kTooLong;
        *line = std::string_view(buf_.data(), end_);
        return stopped_;
      }
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      stopped_ = Status::kError;
      return stopped_;
    }
    if (n == 0) {
      // Set before the unfinished line is handed out as kLine, so the call after it returns kEnd.
      stopped_ = Status::kEnd;
      if (end_ == start_) return stopped_;
      // The last line of the stream ends without "\n".
      size_t len = end_ - start_;
      const char* last = buf_.data() + start_;
      start_ = end_;
      if (last[len - 1] == '\r') --len;
      *line = std::string_view(last, len);
      return Status::kLine;
    }
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace yot
