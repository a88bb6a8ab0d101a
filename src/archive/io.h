// Byte streams and descriptors for the archive tools. Everything here
// streams: an archive is read through fixed buffers and never held whole in
// memory, and readers never block on more input than they were asked for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace yot::archive {

// The error of a stream that ends before its format says it may.
Error unexpected_end();

// Opens a file for reading ("open <path>: ...").
Result<UniqueFd> open_read(const std::string& path);

// Reads up to n bytes at the descriptor's offset, retrying EINTR
// ("read <name>: ..."). 0 means the end of the file.
Result<size_t> read_some(int fd, char* buf, size_t n, std::string_view name);

// A forward-only byte stream.
class Source {
 public:
  virtual ~Source() = default;
  // Reads between 1 and n bytes (n > 0) into buf; 0 only at the clean end
  // of the stream. A stream cut short by its format's rules is an error,
  // never a clean end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads until n bytes are in buf or the stream ends; returns the count.
Result<size_t> read_full(Source& src, char* buf, size_t n);
// Reads and drops n bytes; a stream that ends first is unexpected_end().
Result<void> skip_exact(Source& src, uint64_t n);

// A file read through a large buffer. Decoders take their input straight
// from the buffer (peek/consume), so each byte is copied once.
class InputFile : public Source {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  // Reads from fd (owned elsewhere, must outlive this) at its offset, at
  // most `limit` bytes: a window on one member of an outer archive.
  InputFile(int fd, std::string name, uint64_t limit = UINT64_MAX);

  // The buffered bytes, refilling when none are left; empty at the end of
  // the file.
  Result<std::string_view> peek();
  // Drops n bytes (at most what peek returned) from the front.
  void consume(size_t n) { pos_ += n; }
  Result<size_t> read(char* buf, size_t n) override;
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // The file offset of the next byte read or peek would give.
  Result<uint64_t> offset() const;

 private:
  Result<size_t> read_fd(char* buf, size_t n);

  int fd_;
  std::string name_;
  uint64_t limit_;  // bytes the window still holds beyond what is buffered
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace yot::archive
