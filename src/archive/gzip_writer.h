// A gzip writer with fixed header bytes: no time, no file name, no extra
// field, operating system "unknown" (255), so the same data always gives
// the same file. The header is exactly 1F 8B 08 00 00 00 00 00 00 FF.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot::archive {

// The ten header bytes every archive written here starts with.
inline constexpr std::string_view kGzipHeader{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};

// Compresses with zlib at level 6 into a descriptor (owned by the caller).
// Not thread-safe; after an error the stream is unusable.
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
  Result<void> deflate_some(const char* data, size_t n, int flush);

  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace yot::archive
