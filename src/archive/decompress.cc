/*
 * Decodes gzip, bzip2, xz and zstd input into plain bytes. Each decoder borrows an InputFile,
 * peeks at its buffered bytes, feeds them to the library and consumes just what was used, so bytes
 * after a finished stream stay for the next reader. A read loops until it has at least one byte,
 * because 0 means the end. GzipMember handles a single member and needs open() before read();
 * open_decoder serves the other three formats, which carry on over concatenated streams by
 * themselves.
 */
#include "archive/decompress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>

namespace yot::archive {
namespace {

uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift; as an int, a top byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads exactly n bytes of a header or trailer from the buffered input.
Result<void> take(InputFile& in, unsigned char* out, size_t n) {
  TRY_ASSIGN(size_t got, in.read(reinterpret_cast<char*>(out), n));
  while (got < n) {
    TRY_ASSIGN(size_t more, in.read(reinterpret_cast<char*>(out) + got, n - got));
    if (more == 0) return unexpected_end();
    got += more;
  }
  return {};
}

// Skips a zero-terminated field (file name, comment).
Result<void> skip_cstring(InputFile& in) {
  for (;;) {
    TRY_ASSIGN(std::string_view have, in.peek());
    if (have.empty()) return unexpected_end();
    size_t nul = have.find('\0');
    if (nul != std::string_view::npos) {
      // The zero byte is consumed too, so the next header field starts at the front of the buffer.
      in.consume(nul + 1);
      return {};
    }
    in.consume(have.size());
  }
}

}  // namespace

struct GzipMember::State {
  z_stream z{};
  bool inited = false;
  bool done = false;
  uint32_t crc = 0;
  uint32_t size = 0;
  ~State() {
    // inflateEnd is owed only after inflateInit2 has succeeded, and open() can fail before that.
    if (inited) inflateEnd(&z);
  }
};

GzipMember::GzipMember(InputFile& in) : in_(in), st_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State.
GzipMember::~GzipMember() = default;

Result<void> GzipMember::open() {
  unsigned char h[10];
  TRY(take(in_, h, sizeof h));
  // Magic, deflate, and no reserved flag bits.
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) {
    return Error("invalid header", ErrorCode::kInvalid);
  }
  // The optional fields must be passed over in this order, which is their order in the stream;
  // only the flag bits tell which are present.
  unsigned flags = h[3];
  if (flags & 0x04) {  // extra field
    unsigned char xlen[2];
    TRY(take(in_, xlen, 2));
    // The length is little-endian: bytes 0x02 0x01 mean 258.
    size_t left = size_t(xlen[0]) | size_t(xlen[1]) << 8;
    while (left > 0) {
      TRY_ASSIGN(std::string_view have, in_.peek());
      if (have.empty()) return unexpected_end();
      size_t n = have.size() < left ? have.size() : left;
      in_.consume(n);
      left -= n;
    }
  }
  if (flags & 0x08) TRY(skip_cstring(in_));  // file name
  if (flags & 0x10) TRY(skip_cstring(in_));  // comment
  if (flags & 0x02) {                        // header CRC
    unsigned char crc[2];
    TRY(take(in_, crc, 2));
  }
  // Negative window bits select raw deflate: the header was read above and read() checks the
  // trailer, so zlib must look for neither.
  if (inflateInit2(&st_->z, -MAX_WBITS) != Z_OK) return Error("gzip: out of memory");
  st_->inited = true;
  return {};
}

Result<size_t> GzipMember::read(char* buf, size_t n) {
  State& s = *st_;
  // With n 0 the loop below could never see any output and would not end.
  if (s.done || n == 0) return size_t{0};
  s.z.next_out = reinterpret_cast<Bytef*>(buf);
  // zlib counts in uInt, so a larger buffer is filled by at most 1 GiB per call.
  s.z.avail_out = static_cast<uInt>(n > (1u << 30) ? (1u << 30) : n);
  size_t want = s.z.avail_out;
  while (s.z.avail_out == want) {
    TRY_ASSIGN(std::string_view have, in_.peek());
    if (have.empty()) return Error("gzip: " + unexpected_end().message(), ErrorCode::kInvalid);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(have.data()));
    s.z.avail_in = static_cast<uInt>(have.size());
    int rc = inflate(&s.z, Z_NO_FLUSH);
    in_.consume(have.size() - s.z.avail_in);
    if (rc == Z_STREAM_END) {
      size_t got = want - s.z.avail_out;
      s.crc = static_cast<uint32_t>(crc32(s.crc, reinterpret_cast<Bytef*>(buf), got));
      s.size += static_cast<uint32_t>(got);
      unsigned char trailer[8];
      // The trailer is checked before the last bytes are returned, so a mismatch withholds them.
      // If the buffer filled up before the end of the stream was seen, the check falls to a later
      // call; callers must read until 0 to have it made.
      auto t = take(in_, trailer, sizeof trailer);
      if (!t) return Error("gzip: " + t.error().message(), t.error().code());
      if (le32(trailer) != s.crc) return Error("gzip: checksum error", ErrorCode::kInvalid);
      if (le32(trailer + 4) != s.size) return Error("gzip: length error", ErrorCode::kInvalid);
      s.done = true;
      return got;
    }
    // Z_BUF_ERROR only says that no progress was possible; the next round brings more input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error(std::string("gzip: ") + (s.z.msg ? s.z.msg : "invalid compressed data"),
                   ErrorCode::kInvalid);
    }
  }
  size_t got = want - s.z.avail_out;
  s.crc = static_cast<uint32_t>(crc32(s.crc, reinterpret_cast<Bytef*>(buf), got));
  s.size += static_cast<uint32_t>(got);
  return got;
}

namespace {

class Bzip2Source : public Source {
 public:
  explicit Bzip2Source(InputFile& in) : in_(in) {}
  ~Bzip2Source() override {
    if (inited_) BZ2_bzDecompressEnd(&bz_);
  }

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      if (!inited_) {
        // A new stream starts only where input remains: bzip2 files may be
        // several streams one after another.
        TRY_ASSIGN(std::string_view have, in_.peek());
        if (have.empty()) return size_t{0};
        bz_ = bz_stream{};
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return Error("bzip2: out of memory");
        inited_ = true;
      }
      bz_.next_out = buf;
      bz_.avail_out = static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n);
      unsigned want = bz_.avail_out;
      while (bz_.avail_out == want) {
        TRY_ASSIGN(std::string_view have, in_.peek());
        if (have.empty()) return Error("bzip2: " + unexpected_end().message(), ErrorCode::kInvalid);
        bz_.next_in = const_cast<char*>(have.data());
        bz_.avail_in = static_cast<unsigned>(have.size());
        int rc = BZ2_bzDecompress(&bz_);
        in_.consume(have.size() - bz_.avail_in);
        if (rc == BZ_STREAM_END) {
          // Released and marked so here, since the destructor must not end it again. An empty
          // stream yields no bytes, and the outer loop then goes on to the next one instead of
          // returning 0.
          BZ2_bzDecompressEnd(&bz_);
          inited_ = false;
          break;
        }
        // Bytes after a finished stream are taken as the start of a new one, so trailing data of
        // another kind can end up here.
        if (rc == BZ_DATA_ERROR_MAGIC) return Error("bzip2: invalid header", ErrorCode::kInvalid);
        if (rc != BZ_OK) return Error("bzip2: invalid compressed data", ErrorCode::kInvalid);
      }
      size_t got = want - bz_.avail_out;
      if (got > 0) return got;
    }
  }

 private:
  InputFile& in_;
  bz_stream bz_{};
  bool inited_ = false;
};

class XzSource : public Source {
 public:
  explicit XzSource(InputFile& in) : in_(in) {}
  // LZMA_STREAM_INIT makes this call valid even if no read ever set up the decoder.
  ~XzSource() override { lzma_end(&lz_); }

  Result<size_t> read(char* buf, size_t n) override {
    if (done_) return size_t{0};
    if (!inited_) {
      // Streams written in blocks (xz -T) decode on two threads; others on
      // one, whatever the option says.
      lzma_mt mt{};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = 2;
      // Above 512 MiB the decoder cuts down on threading rather than fail; memlimit_stop sets no
      // practical limit.
      mt.memlimit_threading = 512 << 20;
      mt.memlimit_stop = UINT64_MAX;
      if (lzma_stream_decoder_mt(&lz_, &mt) != LZMA_OK) {
        return Error("xz: out of memory");
      }
      inited_ = true;
    }
    lz_.next_out = reinterpret_cast<uint8_t*>(buf);
    lz_.avail_out = n;
    while (lz_.avail_out == n) {
      TRY_ASSIGN(std::string_view have, in_.peek());
      // With LZMA_CONCATENATED the decoder reports the end only once LZMA_FINISH has told it that
      // no input follows.
      lzma_action action = have.empty() ? LZMA_FINISH : LZMA_RUN;
      lz_.next_in = reinterpret_cast<const uint8_t*>(have.data());
      lz_.avail_in = have.size();
      lzma_ret rc = lzma_code(&lz_, action);
      in_.consume(have.size() - lz_.avail_in);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == LZMA_BUF_ERROR && have.empty()) {
        return Error("xz: " + unexpected_end().message(), ErrorCode::kInvalid);
      }
      if (rc == LZMA_FORMAT_ERROR) return Error("xz: invalid header", ErrorCode::kInvalid);
      if (rc == LZMA_MEM_ERROR) return Error("xz: out of memory");
      if (rc != LZMA_OK) return Error("xz: invalid compressed data", ErrorCode::kInvalid);
    }
    return n - lz_.avail_out;
  }

 private:
  InputFile& in_;
  lzma_stream lz_ = LZMA_STREAM_INIT;
  bool inited_ = false;
  bool done_ = false;
};

class ZstdSource : public Source {
 public:
  explicit ZstdSource(InputFile& in) : in_(in), ctx_(ZSTD_createDCtx()) {}
  ~ZstdSource() override { ZSTD_freeDCtx(ctx_); }

  Result<size_t> read(char* buf, size_t n) override {
    // The constructor cannot return an error, so a failed ZSTD_createDCtx is reported here.
    if (ctx_ == nullptr) return Error("zstd: out of memory");
    ZSTD_outBuffer out{buf, n, 0};
    while (out.pos == 0) {
      TRY_ASSIGN(std::string_view have, in_.peek());
      if (have.empty()) {
        // Between frames the input may end; inside one it may not.
        if (frame_open_) return Error("zstd: " + unexpected_end().message(), ErrorCode::kInvalid);
        return size_t{0};
      }
      ZSTD_inBuffer in{have.data(), have.size(), 0};
      size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      in_.consume(in.pos);
      if (ZSTD_isError(rc)) {
        return Error(std::string("zstd: ") + ZSTD_getErrorName(rc), ErrorCode::kInvalid);
      }
      // 0 means that a frame was fully decoded and flushed; any other value that is not an error
      // means there is more to come.
      frame_open_ = rc != 0;
    }
    return out.pos;
  }

 private:
  InputFile& in_;
  ZSTD_DCtx* ctx_;
  bool frame_open_ = false;
};

}  // namespace

// The decoder keeps a reference to `in`, which must outlive it. A value outside the three kinds
// gives a null pointer.
std::unique_ptr<Source> open_decoder(Compression kind, InputFile& in) {
  switch (kind) {
    case Compression::kBzip2: return std::make_unique<Bzip2Source>(in);
    case Compression::kXz: return std::make_unique<XzSource>(in);
    case Compression::kZstd: return std::make_unique<ZstdSource>(in);
  }
  return nullptr;
}

}  // namespace yot::archive
