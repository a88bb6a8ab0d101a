// A gzip writer with fixed header bytes: no time, no file name, no extra
// field, operating system "unknown" (255), so the same data always gives
// the same file. The header is exactly 1F 8B 08 00 00 00 00 00 00 FF.
//
// Compression (zlib, level 6) runs on several threads: the data is cut into
// blocks of a fixed size, each block is deflated on its own with the 32 KiB
// before it as its dictionary and ends on a byte boundary (a sync flush),
// and the pieces are written in order. The pieces join into one ordinary
// deflate stream. Because the cut points depend only on the data's
// offsets, never on the number of threads or their timing, the output is
// the same on every machine and every run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot::archive {

// The ten header bytes every archive written here starts with.
inline constexpr std::string_view kGzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};

// The size of the blocks compressed independently.
inline constexpr size_t kGzipBlock = 1 << 20;

// Compresses into a descriptor (owned by the caller). Methods are called
// from one thread; the worker threads are internal and are joined by
// finish() or the destructor. After an error the stream is unusable.
class GzipWriter {
 public:
  GzipWriter(int fd, std::string name);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Result<void> write(const char* data, size_t n);
  // Ends the deflate stream and writes the trailer (CRC-32, length).
  Result<void> finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace yot::archive
