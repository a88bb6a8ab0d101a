// Buffered line reading straight from a file descriptor, for both ends of
// the recipe protocol. A line ends at "\n" (not part of it); a "\r" right
// before it goes too; a last line without "\n" at the end of the stream is
// still a line. The buffer starts at 4,096 bytes and doubles as a line
// needs it, up to 64 MiB, so a line may hold at most kMaxProtocolLineBytes bytes
// before its "\n"; a longer one stops the reader for good.
//
// The limit is generous because real replies are long: the file list of a
// glob over a large tree easily passes a few hundred kilobytes. It only
// bounds what a broken peer can make the other side hold. Both ends check
// their own lines against it before sending (line_limit_error), so a line
// that is truly too long fails with an error that says so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace yot {

inline constexpr size_t kLineBufferStart = 4096;
inline constexpr size_t kLineBufferMax = size_t{64} << 20;
// The most bytes a line may hold before its "\n".
inline constexpr size_t kMaxProtocolLineBytes = kLineBufferMax - 1;

// "<what> longer than the 64 MiB line limit": the text of every error about
// a line over kMaxProtocolLineBytes ("src-glob: reply", "request line", ...).
std::string line_limit_error(std::string_view what);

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
  // The call that returns kTooLong sets *line to the first kLineBufferMax
  // bytes of the over-long line, so the caller can tell whose it was.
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
