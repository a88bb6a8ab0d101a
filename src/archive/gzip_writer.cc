#include "archive/gzip_writer.h"

#include <zlib.h>

#include "archive/io.h"

namespace yot::archive {

struct GzipWriter::State {
  int fd;
  std::string name;
  z_stream z{};
  bool inited = false;
  bool header_written = false;
  uint32_t crc = 0;
  uint32_t size = 0;
  std::unique_ptr<char[]> out{new char[kOutSize]};
  static constexpr size_t kOutSize = 256 * 1024;

  ~State() {
    if (inited) deflateEnd(&z);
  }
};

GzipWriter::GzipWriter(int fd, std::string name) : st_(std::make_unique<State>()) {
  st_->fd = fd;
  st_->name = std::move(name);
}

GzipWriter::~GzipWriter() = default;

Result<void> GzipWriter::deflate_some(const char* data, size_t n, int flush) {
  State& s = *st_;
  if (!s.inited) {
    // Raw deflate: the header and trailer are ours, byte for byte.
    if (deflateInit2(&s.z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("gzip: out of memory");
    }
    s.inited = true;
  }
  if (!s.header_written) {
    TRY(write_full(s.fd, kGzipHeader.data(), kGzipHeader.size(), s.name));
    s.header_written = true;
  }
  // crc32 of a null buffer is the initial value, not a no-op.
  if (n > 0) s.crc = static_cast<uint32_t>(crc32_z(s.crc, reinterpret_cast<const Bytef*>(data), n));
  s.size += static_cast<uint32_t>(n);
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.z.avail_in = static_cast<uInt>(n);
  for (;;) {
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.get());
    s.z.avail_out = static_cast<uInt>(State::kOutSize);
    int rc = deflate(&s.z, flush);
    if (rc == Z_STREAM_ERROR) return Error("gzip: compression failed");
    size_t have = State::kOutSize - s.z.avail_out;
    if (have > 0) TRY(write_full(s.fd, s.out.get(), have, s.name));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (s.z.avail_in == 0 && s.z.avail_out != 0)) break;
  }
  return {};
}

Result<void> GzipWriter::write(const char* data, size_t n) {
  while (n > 0) {
    size_t part = n > (1u << 30) ? (1u << 30) : n;
    TRY(deflate_some(data, part, Z_NO_FLUSH));
    data += part;
    n -= part;
  }
  return {};
}

Result<void> GzipWriter::finish() {
  TRY(deflate_some(nullptr, 0, Z_FINISH));
  State& s = *st_;
  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(s.crc >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(s.size >> (8 * i));
  }
  return write_full(s.fd, reinterpret_cast<char*>(trailer), sizeof trailer, s.name);
}

}  // namespace yot::archive
