// Buffered line reading straight from a file descriptor, for both ends of
// the recipe protocol. A line ends at "\n" (not part of it); a "\r" right
// before it goes too; a last line without "\n" at the end of the stream is
// still a line. The buffer starts at 4,096 bytes and doubles up to 65,536,
// so a line may hold at most 65,535 bytes before its "\n"; a longer one
// stops the reader for good.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yot {

inline constexpr size_t kLineBufferStart = 4096;
inline constexpr size_t kLineBufferMax = 65536;

class LineReader {
 public:
  enum class Status {
    kLine,     // *line holds the next line
    kEnd,      // end of stream
    kError,    // a read failed
    kTooLong,  // a line did not fit the largest buffer
  };

  // Reads from `fd`, which the caller keeps owning and must keep open
  // while the reader is used. Not for use by several threads at once.
  explicit LineReader(int fd);

  // The next line. The view stays valid until the next call. Once a call
  // has returned anything but kLine, every later call returns the same.
  Status next(std::string_view* line);

 private:
  int fd_;
  std::string buf_;                 // capacity grows from kLineBufferStart to kLineBufferMax
  size_t start_ = 0;                // first unconsumed byte
  size_t end_ = 0;                  // one past the last byte read
  size_t scanned_ = 0;              // bytes after start_ already searched for "\n"
  Status stopped_ = Status::kLine;  // kLine while the reader still runs
};

}  // namespace yot
