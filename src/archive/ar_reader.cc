/*
 * Walks a Unix ar archive from front to back and hands each named member to an Extractor.
 * extract_ar checks the magic once, then repeats header, data and skip until read_ar_header
 * reports the end. The steps share one Source that is only read forward, so each must leave it
 * exactly where the next begins.
 */
#include "archive/ar_reader.h"

#include "base/quote.h"
#include "base/strings.h"

namespace yot::archive {
namespace {

// Reads exactly n bytes; false when the stream ended before the first one.
Result<bool> read_exact(Source& src, char* buf, size_t n) {
  TRY_ASSIGN(size_t got, read_full(src, buf, n));
  if (got == 0) return false;
  if (got < n) return unexpected_end();
  return true;
}

}  // namespace

Result<uint64_t> parse_decimal(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    // The bound is tested before multiplying: v is at most 1844674407370955160 here, so v * 10 + 9
    // still fits. The few values from 18446744073709551610 up are refused as well.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
      return Error("not a number: " + quote(text), ErrorCode::kInvalid);
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Result<void> read_ar_magic(Source& src) {
  char magic[8];
  auto got_magic = read_exact(src, magic, sizeof magic);
  if (!got_magic) return wrap(got_magic.error(), "ar: read magic");
  if (!*got_magic) return wrap(unexpected_end(), "ar: read magic");
  if (std::string_view(magic, 8) != "!<arch>\n") {
    return Error("ar: bad magic " + quote(std::string_view(magic, 8)), ErrorCode::kInvalid);
  }
  return {};
}

Result<std::optional<ArMember>> read_ar_header(Source& src) {
  char h[60];
  auto got = read_exact(src, h, sizeof h);
  if (!got) return wrap(got.error(), "ar: read header");
  // The input may end only before the first header byte; a partial header, say 30 of 60 bytes, is
  // already an error from read_exact.
  if (!*got) return std::nullopt;
  std::string_view name = trim(std::string_view(h, 16));
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string_view size_text = trim(std::string_view(h + 48, 10));
  auto size = parse_decimal(size_text);
  if (!size) return wrap(size.error(), "ar: bad size {}", quote(size_text));
  return ArMember{std::string(name), *size};
}

Result<void> skip_ar_member(Source& src, const ArMember& member, uint64_t left) {
  TRY(skip_exact(src, left));
  if (member.size % 2 == 1) {
    char pad;
    // A read of 0 bytes is accepted, so an archive whose last odd-sized member lacks its pad byte
    // still ends normally.
    TRY(read_full(src, &pad, 1));
  }
  return {};
}

Result<void> extract_ar(Source& src, Extractor& out) {
  TRY(read_ar_magic(src));
  for (;;) {
    TRY_ASSIGN(std::optional<ArMember> member, read_ar_header(src));
    if (!member) return {};
    bool wanted = !member->name.empty();
    uint64_t left = member->size;
    if (wanted) {
      // A bounded view, so the writer cannot read past the member.
      struct Limited : Source {
        Source& s;
        uint64_t left;
        Limited(Source& src_, uint64_t n) : s(src_), left(n) {}
        Result<size_t> read(char* buf, size_t n) override {
          if (left == 0) return size_t{0};
          if (n > left) n = static_cast<size_t>(left);
          TRY_ASSIGN(size_t r, s.read(buf, n));
          left -= r;
          return r;
        }
      } data(src, left);
      TRY_ASSIGN(bool written, out.file(member->name, 0644, data, left));
      // A true result is taken to mean that the data was consumed, which leaves only the pad byte
      // to skip; on false the full size is skipped.
      left = written ? 0 : left;
    }
    TRY(skip_ar_member(src, *member, left));
  }
}

}  // namespace yot::archive
