/*
 * Reads a zip from the back: the end record gives the central directory, the directory gives the
 * entries, and each file entry's local header gives the start of its data. The entry list and a
 * parallel list of data offsets share one index, and both are complete and checked before the
 * extraction loop hands anything to the extractor. For each file, a bounded range of the archive
 * feeds a source that decompresses when needed and compares CRC and length once the data ends.
 * Reads name their own offset, so one descriptor serves all steps without a shared position.
 */
#include "archive/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "archive/io.h"
#include "base/quote.h"

namespace yot::archive {
namespace {

// Built byte by byte, so neither host byte order nor alignment matters: bytes 34 12 give 0x1234.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift; a plain int shifted by 24 could run into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

Error not_zip() { return Error("zip: not a valid zip file", ErrorCode::kInvalid); }

// Loops because pread may return fewer bytes than asked; success means that all `n` bytes are in
// `buf`.
Result<void> pread_exact(int fd, unsigned char* buf, size_t n, uint64_t off,
                         const std::string& name) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error("read", name, errno);
    }
    // The file ends inside a range its own records point to, so this counts as malformed input,
    // not as a read error.
    if (got == 0) return not_zip();
    buf += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return {};
}

struct ZipEntry {
  std::string name;
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t csize = 0;
  uint64_t usize = 0;
  uint32_t external = 0;
  uint64_t offset = 0;
};

// Reads `n` bytes from a fixed offset of the file through a buffer.
class RangeSource : public Source {
 public:
  RangeSource(int fd, const std::string& name, uint64_t off, uint64_t n)
      : fd_(fd), name_(name), off_(off), left_(n) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    // Keeps a read from running past the range into whatever follows it; the cast cannot truncate,
    // as left_ is below n here.
    if (n > left_) n = static_cast<size_t>(left_);
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return os_error("read", name_, errno);
      // Bytes are still owed, so returning 0 would pass a truncated file off as a normal end.
      if (got == 0) return unexpected_end();
      off_ += static_cast<uint64_t>(got);
      left_ -= static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  const std::string& name_;
  uint64_t off_;
  uint64_t left_;
};

// An entry's data, decompressed and checked against the recorded CRC-32 and
// length when it ends.
class EntrySource : public Source {
 public:
  EntrySource(RangeSource& raw, const ZipEntry& e) : raw_(raw), e_(e) {
    if (e.method == 8) {
      // Negative window bits select raw deflate, without zlib header or trailer; the integrity
      // check is therefore made in read().
      inflateInit2(&z_, -MAX_WBITS);
      inited_ = true;
      in_.reset(new char[kIn]);
    }
  }
  ~EntrySource() override {
    if (inited_) inflateEnd(&z_);
  }

  // The final check runs only in the call that finds no more data, so a caller must read until it
  // gets 0 or an error.
  Result<size_t> read(char* buf, size_t n) override {
    if (done_) return size_t{0};
    size_t got = 0;
    if (e_.method == 0) {
      TRY_ASSIGN(got, raw_.read(buf, n));
    } else {
      TRY_ASSIGN(got, inflate_some(buf, n));
    }
    if (got == 0) {
      done_ = true;
      if (crc_ != e_.crc || size_ != e_.usize) return fail("checksum error");
      return size_t{0};
    }
    crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<Bytef*>(buf), got));
    size_ += got;
    // Fails as soon as the output exceeds the recorded length: with usize 10, a chunk that brings
    // size_ to 12 stops here instead of expanding further.
    if (size_ > e_.usize) return fail("checksum error");
    return got;
  }

 private:
  static constexpr size_t kIn = 256 * 1024;

  Error fail(std::string_view what) const {
    return Error("zip: " + e_.name + ": " + std::string(what), ErrorCode::kInvalid);
  }

  Result<size_t> inflate_some(char* buf, size_t n) {
    if (stream_end_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in 32-bit uInt, so one call fills at most 1 GiB; a larger buffer is only partly
    // used.
    z_.avail_out = static_cast<uInt>(n > (1u << 30) ? (1u << 30) : n);
    uInt want = z_.avail_out;
    // inflate can consume input without producing output. The loop continues until at least one
    // byte appears, because read() takes 0 as the end of the entry.
    while (z_.avail_out == want) {
      if (z_.avail_in == 0) {
        TRY_ASSIGN(size_t got, raw_.read(in_.get(), kIn));
        if (got == 0) return fail("unexpected end of compressed data");
        z_.next_in = reinterpret_cast<Bytef*>(in_.get());
        z_.avail_in = static_cast<uInt>(got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // This call may still have produced bytes, so the end is remembered and the next call
        // reports it.
        stream_end_ = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with the current buffers; the loop
      // then refills the input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(z_.msg != nullptr ? z_.msg : "invalid compressed data");
      }
    }
    return static_cast<size_t>(want - z_.avail_out);
  }

  // Both references must outlive this object, as nothing is copied from them but the setup choice.
  RangeSource& raw_;
  const ZipEntry& e_;
  z_stream z_{};
  bool inited_ = false;
  bool stream_end_ = false;
  bool done_ = false;
  std::unique_ptr<char[]> in_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// Reads the central directory into entries.
Result<std::vector<ZipEntry>> read_directory(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("stat", name, errno);
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < 22) return not_zip();
  // 22 bytes of end record plus the longest comment a 16-bit length allows: 22 + 65535 = 65557.
  uint64_t tail_len = file_size < 65557 ? file_size : 65557;
  std::vector<unsigned char> tail(tail_len);
  TRY(pread_exact(fd, tail.data(), tail_len, file_size - tail_len, name));
  // The end record sits at the very end unless a comment follows it.
  size_t at = std::string::npos;
  // Scans backwards from tail_len - 22 down to 0; the decrement inside the test avoids unsigned
  // wraparound. A matching signature is rejected when its comment would run past the end of the
  // file.
  for (size_t i = tail_len - 22 + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50 && i + 22 + le16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return not_zip();
  uint64_t end_off = file_size - tail_len + at;
  const unsigned char* e = &tail[at];
  uint64_t count = le16(e + 10);
  uint64_t dir_size = le32(e + 12);
  uint64_t dir_off = le32(e + 16);
  uint64_t dir_end = end_off;
  // A saturated field means the real value is in the Zip64 end record, reached through a 20-byte
  // locator directly before the end record. Without a locator the values are used as they stand.
  if ((count == 0xffff || dir_size == 0xffffffff || dir_off == 0xffffffff) && end_off >= 20) {
    unsigned char loc[20];
    TRY(pread_exact(fd, loc, 20, end_off - 20, name));
    if (le32(loc) == 0x07064b50) {
      uint64_t z64_off = le64(loc + 8);
      unsigned char z[56];
      if (z64_off + 56 > file_size) return not_zip();
      TRY(pread_exact(fd, z, 56, z64_off, name));
      if (le32(z) != 0x06064b50) return not_zip();
      count = le64(z + 32);
      dir_size = le64(z + 40);
      dir_off = le64(z + 48);
      dir_end = z64_off;
    }
  }
  // Bytes in front of the archive (a self-extracting stub) shift every
  // recorded offset.
  if (dir_size > dir_end || dir_off > dir_end - dir_size) return not_zip();
  // Example: a directory of 200 bytes ending at 1100 starts at 900; if its recorded offset is 800,
  // base is 100. The test above keeps both subtractions from wrapping.
  uint64_t base = dir_end - dir_size - dir_off;
  if (dir_size > (uint64_t(1) << 32)) return not_zip();
  std::vector<unsigned char> dir(static_cast<size_t>(dir_size));
  TRY(pread_exact(fd, dir.data(), dir.size(), base + dir_off, name));

  std::vector<ZipEntry> entries;
  size_t p = 0;
  // Stops at the first record without the signature; the count comparison after the loop catches a
  // directory that ended too early.
  while (p + 46 <= dir.size() && le32(&dir[p]) == 0x02014b50) {
    const unsigned char* h = &dir[p];
    ZipEntry ent;
    ent.made_by = le16(h + 4);
    ent.flags = le16(h + 8);
    ent.method = le16(h + 10);
    ent.crc = le32(h + 16);
    ent.csize = le32(h + 20);
    ent.usize = le32(h + 24);
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    ent.external = le32(h + 38);
    ent.offset = le32(h + 42);
    // Must precede the use of the name and extra bytes, whose lengths come from the file.
    if (p + 46 + name_len + extra_len + comment_len > dir.size()) return not_zip();
    ent.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // Zip64 extra field: the 64-bit forms of the saturated fields, in order.
    const unsigned char* x = h + 46 + name_len;
    size_t xi = 0;
    while (xi + 4 <= extra_len) {
      uint16_t id = le16(x + xi), len = le16(x + xi + 2);
      if (xi + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* v = x + xi + 4;
        size_t vi = 0;
        // Takes the next eight bytes only for a field that is saturated. If only csize is, the
        // first value belongs to csize; if the data runs out, the field keeps its 32-bit value.
        auto next = [&](uint64_t& field) {
          if (vi + 8 <= len) {
            field = le64(v + vi);
            vi += 8;
          }
        };
        if (ent.usize == 0xffffffff) next(ent.usize);
        if (ent.csize == 0xffffffff) next(ent.csize);
        if (ent.offset == 0xffffffff) next(ent.offset);
      }
      xi += 4 + len;
    }
    // Added after the Zip64 step, which has to see the unshifted 0xffffffff to recognise a
    // saturated offset.
    ent.offset += base;
    entries.push_back(std::move(ent));
    p += 46 + name_len + extra_len + comment_len;
  }
  // A count of 0xffff may be a saturated placeholder, so it is not compared.
  if (entries.size() != count && count != 0xffff) return not_zip();
  return entries;
}

// The permission bits and kind recorded for an entry.
struct EntryMode {
  uint32_t perm;
  bool dir;
};

EntryMode entry_mode(const ZipEntry& e) {
  unsigned host = e.made_by >> 8;
  bool dir = !e.name.empty() && e.name.back() == '/';
  uint32_t perm = 0666;
  if (host == 3 || host == 19) {  // Unix, macOS: the mode's high 16 bits
    uint32_t mode = e.external >> 16;
    if ((mode & 0170000) == 0040000) dir = true;
    // Tools that record no permission bits get the default ones.
    if ((mode & 0777) != 0) perm = mode & 0777;
  } else {  // MS-DOS attributes
    if (e.external & 0x10) dir = true;
    if (e.external & 0x01) perm = 0444;
  }
  // Directories need execute bits to be entered, so 0666 becomes 0777, even where 0666 was
  // recorded explicitly.
  if (dir && perm == 0666) perm = 0777;
  return {perm, dir};
}

// Where the data of every entry that is a file begins, in entry order (0
// for the others). The compressed ranges, each from its local header to the
// end of its data, must not overlap: a directory that points many entries
// at one range makes a small file expand without bound (52 KB became 1 GB).
Result<std::vector<uint64_t>> data_offsets(int fd, const std::string& path,
                                           const std::vector<ZipEntry>& entries) {
  struct Span {
    uint64_t start, end;
    size_t index;
  };
  std::vector<uint64_t> offsets(entries.size(), 0);
  std::vector<Span> spans;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (entry_mode(e).dir) continue;
    unsigned char local[30];
    TRY(pread_exact(fd, local, sizeof local, e.offset, path));
    if (le32(local) != 0x04034b50) return not_zip();
    // The local name and extra lengths are used because they can differ from the directory's.
    // Offset 100, name 5 and extra 4 give 100 + 30 + 5 + 4 = 139.
    offsets[i] = e.offset + 30 + le16(local + 26) + le16(local + 28);
    // A wrapped end would look smaller than its start and slip through the overlap test.
    if (e.csize > UINT64_MAX - offsets[i]) return not_zip();
    spans.push_back(Span{e.offset, offsets[i] + e.csize, i});
  }
  // The index breaks ties, so the error names the same pair on every run.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.start, a.index) < std::tie(b.start, b.index);
  });
  // Once sorted by start, comparing neighbours is enough: if no neighbours overlap, no pair does.
  // Ranges that merely touch, such as one ending at 189 and the next starting there, pass.
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].start < spans[i - 1].end) {
      return Error("zip: entry " + quote(entries[spans[i].index].name) + " overlaps entry " +
                       quote(entries[spans[i - 1].index].name),
                   ErrorCode::kInvalid);
    }
  }
  return offsets;
}

}  // namespace

Result<void> extract_zip(const std::string& path, Extractor& out) {
  TRY_ASSIGN(UniqueFd fd, open_read(path));
  TRY_ASSIGN(std::vector<ZipEntry> entries, read_directory(fd.get(), path));
  TRY_ASSIGN(std::vector<uint64_t> offsets, data_offsets(fd.get(), path, entries));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // Skipped before the encryption and method checks, so an unsupported entry that is stripped
    // away does not fail the extraction.
    if (strip_components(e.name, out.strip()).empty()) continue;
    EntryMode mode = entry_mode(e);
    if (mode.dir) {
      TRY(out.dir(e.name, mode.perm));
      continue;
    }
    if (e.flags & 1) {
      return Error("zip: " + e.name + ": encrypted entries are not supported", ErrorCode::kInvalid);
    }
    if (e.method != 0 && e.method != 8) {
      return Error(
          "zip: " + e.name + ": unsupported compression method " + std::to_string(e.method),
          ErrorCode::kInvalid);
    }
    // The sources hold references to `path`, `raw` and the entry, all of which outlive this
    // iteration.
    RangeSource raw(fd.get(), path, offsets[i], e.csize);
    EntrySource data(raw, e);
    TRY_ASSIGN(bool written, out.file_to_end(e.name, mode.perm, data));
    (void)written;
  }
  return {};
}

}  // namespace yot::archive
