#include "archive/tar_reader.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/strings.h"

namespace yot::archive {
namespace {

constexpr size_t kBlock = 512;
// Bound on long-name and extended-header records: they are held in memory.
constexpr uint64_t kMaxMetaSize = 1 << 20;

Error bad_header() { return Error("invalid tar header", ErrorCode::kInvalid); }

// The buffered view of the tar stream: headers are parsed in place and
// content is handed out in large pieces.
class TarInput {
 public:
  explicit TarInput(Source& src) : src_(src), buf_(new char[kSize]) {}

  // Makes n bytes (n <= kSize) available when the stream has them; returns
  // how many are available (fewer only at the end of the stream).
  Result<size_t> fill(size_t n) {
    if (end_ - pos_ >= n) return n;
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n && !eof_) {
      TRY_ASSIGN(size_t got, src_.read(buf_.get() + end_, kSize - end_));
      if (got == 0) eof_ = true;
      end_ += got;
    }
    return end_ - pos_ < n ? end_ - pos_ : n;
  }
  const char* data() const { return buf_.get() + pos_; }
  size_t available() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Up to n bytes of content.
  Result<size_t> read(char* out, size_t n) {
    if (pos_ == end_) {
      if (eof_) return size_t{0};
      if (n >= kSize) {
        TRY_ASSIGN(size_t got, src_.read(out, n));
        if (got == 0) eof_ = true;
        return got;
      }
      TRY(fill(1));
      if (pos_ == end_) return size_t{0};
    }
    size_t take = end_ - pos_ < n ? end_ - pos_ : n;
    std::memcpy(out, buf_.get() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  Source& src_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// An entry's content: exactly `left` bytes of the tar input.
class ContentSource : public Source {
 public:
  ContentSource(TarInput& in, uint64_t size) : in_(in), left_(size) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    if (n > left_) n = static_cast<size_t>(left_);
    TRY_ASSIGN(size_t got, in_.read(buf, n));
    if (got == 0) return unexpected_end();
    left_ -= got;
    return got;
  }
  uint64_t left() const { return left_; }

 private:
  TarInput& in_;
  uint64_t left_;
};

// A numeric field: octal text (spaces and NULs around it) or, with the
// high bit of the first byte set, a big-endian base-256 number.
std::optional<uint64_t> parse_number(const char* f, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(f);
  if (n > 0 && (u[0] & 0x80) != 0) {
    if ((u[0] & 0x40) != 0) return std::nullopt;  // negative
    uint64_t v = u[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56 != 0) return std::nullopt;
      v = v << 8 | u[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (f[i] == ' ' || f[i] == '\0')) ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60 != 0) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  if (!any) return uint64_t{0};
  return v;
}

std::string field_text(const char* f, size_t n) {
  size_t len = 0;
  while (len < n && f[len] != '\0') ++len;
  return std::string(f, len);
}

bool checksum_ok(const char* b) {
  std::optional<uint64_t> want = parse_number(b + 148, 8);
  if (!want) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *want == unsigned_sum || static_cast<int64_t>(*want) == signed_sum;
}

bool all_zero(const char* b) {
  for (size_t i = 0; i < kBlock; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Applies the records of an extended header ("<len> <key>=<value>\n").
Result<void> parse_pax(std::string_view recs, std::optional<std::string>& path,
                       std::optional<std::string>& linkpath, uint64_t& size, bool& has_size) {
  while (!recs.empty()) {
    size_t sp = recs.find(' ');
    if (sp == std::string_view::npos || sp == 0) return bad_header();
    uint64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (recs[i] < '0' || recs[i] > '9' || len > recs.size()) return bad_header();
      len = len * 10 + static_cast<uint64_t>(recs[i] - '0');
    }
    if (len <= sp + 1 || len > recs.size() || recs[len - 1] != '\n') return bad_header();
    auto [key, value, found] = cut(recs.substr(sp + 1, len - sp - 2), '=');
    recs.remove_prefix(len);
    if (!found) return bad_header();
    if (key == "path") {
      path = std::string(value);
    } else if (key == "linkpath") {
      linkpath = std::string(value);
    } else if (key == "size") {
      uint64_t v = 0;
      if (value.empty()) return bad_header();
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return bad_header();
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      size = v;
      has_size = true;
    }
  }
  return {};
}

}  // namespace

Result<void> extract_tar(Source& src, Extractor& out) {
  TarInput in(src);
  std::optional<std::string> long_name, long_link;
  std::optional<std::string> pax_path, pax_link;
  // A plain pair: g++ 12 sees an optional's value as maybe uninitialised.
  uint64_t pax_size = 0;
  bool has_pax_size = false;
  for (;;) {
    TRY_ASSIGN(size_t have, in.fill(kBlock));
    if (have < kBlock) return {};  // the end, possibly inside a header
    const char* b = in.data();
    if (all_zero(b)) {
      in.consume(kBlock);
      TRY_ASSIGN(size_t more, in.fill(kBlock));
      if (more < kBlock || all_zero(in.data())) return {};
      return bad_header();
    }
    if (!checksum_ok(b)) return bad_header();
    char type = b[156];
    std::optional<uint64_t> raw_size = parse_number(b + 124, 12);
    if (!raw_size) return bad_header();
    std::string name;
    if (std::memcmp(b + 257, "ustar\0", 6) == 0) {
      // POSIX USTAR: a prefix field holds the leading part of long names.
      std::string prefix = field_text(b + 345, 155);
      name = field_text(b, 100);
      if (!prefix.empty()) name = prefix + "/" + name;
    } else {
      name = field_text(b, 100);
    }
    std::string link = field_text(b + 157, 100);
    uint32_t mode = static_cast<uint32_t>(parse_number(b + 100, 8).value_or(0));
    bool extended_sparse = type == 'S' && b[482] != 0;
    in.consume(kBlock);

    uint64_t size = has_pax_size ? pax_size : *raw_size;
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (size > kMaxMetaSize) return bad_header();
      std::string meta(static_cast<size_t>(size), '\0');
      ContentSource content(in, size);
      TRY_ASSIGN(size_t got, read_full(content, meta.data(), meta.size()));
      if (got < meta.size()) return {};  // cut off inside a header's records
      uint64_t pad = (kBlock - size % kBlock) % kBlock;
      TRY_ASSIGN(size_t padded, in.fill(static_cast<size_t>(pad)));
      in.consume(padded);
      if (type == 'L') {
        long_name = field_text(meta.data(), meta.size());
      } else if (type == 'K') {
        long_link = field_text(meta.data(), meta.size());
      } else if (type == 'x') {
        TRY(parse_pax(meta, pax_path, pax_link, pax_size, has_pax_size));
      }
      continue;  // global headers ('g') change nothing extracted here
    }
    if (long_name) name = *long_name;
    if (long_link) link = *long_link;
    if (pax_path) name = *pax_path;
    if (pax_link) link = *pax_link;
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();
    has_pax_size = false;

    // Kinds without content, whatever their size field says.
    bool header_only =
        type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
    if (header_only) size = 0;
    auto entry = [&]() -> Result<void> {
      if (extended_sparse) {
        // Sparse maps continue in extra blocks before the content.
        for (;;) {
          TRY_ASSIGN(size_t got, in.fill(kBlock));
          if (got < kBlock) return unexpected_end();
          bool more = in.data()[504] != 0;
          in.consume(kBlock);
          if (!more) break;
        }
      }
      ContentSource content(in, size);
      uint32_t perm = mode & 0777;
      switch (type) {
        case '0':
        case '\0': {
          TRY_ASSIGN(bool written, out.file(name, perm, content, size));
          (void)written;
          break;
        }
        case '1': TRY(out.hardlink(name, link)); break;
        case '2': TRY(out.symlink(name, link)); break;
        case '5': TRY(out.dir(name, perm)); break;
        default: break;
      }
      return skip_exact(content, content.left());
    };
    auto done = entry();
    if (!done) return wrap(done.error(), "entry {}", name);
    uint64_t pad = (kBlock - size % kBlock) % kBlock;
    TRY_ASSIGN(size_t padded, in.fill(static_cast<size_t>(pad)));
    if (padded < pad) return {};  // the end inside the block fill
    in.consume(padded);
  }
}

}  // namespace yot::archive
