#include "archive/unarchive.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "archive/ar_reader.h"
#include "archive/decompress.h"
#include "archive/extractor.h"
#include "archive/io.h"
#include "archive/read_ahead.h"
#include "archive/tar_reader.h"
#include "archive/zip_reader.h"
#include "base/fs.h"
#include "base/path.h"

namespace yot::archive {
namespace {

// Each gzip member is a tar stream of its own; an apk's signature, control
// and data members all land in the same directory.
Result<void> extract_tar_gz(InputFile& in, Extractor& out) {
  for (int i = 0;; ++i) {
    auto peeked = in.peek();
    if (!peeked) return wrap(peeked.error(), "peek stream {}", i);
    if (peeked->empty()) return {};
    GzipMember member(in);
    if (auto opened = member.open(); !opened) return wrap(opened.error(), "gzip stream {}", i);
    // The member is decoded on a second thread; it is joined before the
    // input moves on to the next member.
    ReadAhead data(member);
    if (auto done = extract_tar(data, out); !done) {
      return wrap(done.error(), "tar stream {}", i);
    }
    // What the tar reader left of the member (end blocks, say) is read
    // through, which also checks the member's trailer.
    char buf[16384];
    for (;;) {
      auto got = data.read(buf, sizeof buf);
      if (!got) return wrap(got.error(), "drain stream {}", i);
      if (*got == 0) break;
    }
  }
}

Result<void> extract_decoded(Compression kind, InputFile& in, Extractor& out) {
  std::unique_ptr<Source> decoder = open_decoder(kind, in);
  ReadAhead data(*decoder);
  TRY(extract_tar(data, out));
  // The rest after the tar's end blocks is decoded too, so damage at the
  // end of the compressed stream (a cut-off checksum, say) is reported.
  char buf[16384];
  for (;;) {
    TRY_ASSIGN(size_t got, data.read(buf, sizeof buf));
    if (got == 0) return {};
  }
}

// The tar formats, which stream from the input: the whole archive, or the
// data member of a deb.
Result<void> extract_tar_family(Format format, InputFile& in, Extractor& out) {
  switch (format) {
    case Format::kGzip: return extract_tar_gz(in, out);
    case Format::kXz: return extract_decoded(Compression::kXz, in, out);
    case Format::kZstd: return extract_decoded(Compression::kZstd, in, out);
    case Format::kBzip2: return extract_decoded(Compression::kBzip2, in, out);
    case Format::kTar: return extract_tar(in, out);
    default: return Error("not a tar archive", ErrorCode::kInvalid);
  }
}

// A deb is an ar whose first data.tar* member holds the files. That member
// is read in place, as a window on the deb, and only as a tar: a member
// that is itself a deb, an ar or a zip is refused, so a deb nested a
// thousand times costs one error rather than a thousand extractions.
Result<void> extract_deb(InputFile& in, Extractor& out) {
  TRY(read_ar_magic(in));
  for (;;) {
    TRY_ASSIGN(std::optional<ArMember> member, read_ar_header(in));
    if (!member) return Error("deb: no data.tar.* member found", ErrorCode::kInvalid);
    if (!member->name.starts_with("data.tar")) {
      TRY(skip_ar_member(in, *member, member->size));
      continue;
    }
    TRY_ASSIGN(uint64_t at, in.offset());
    if (::lseek(in.fd(), static_cast<off_t>(at), SEEK_SET) < 0) {
      return os_error("seek", in.name(), errno);
    }
    InputFile data(in.fd(), in.name(), member->size);
    TRY_ASSIGN(std::string_view head, data.peek());
    Format format = detect_format(head.substr(0, 512));
    if (auto done = extract_tar_family(format, data, out); !done) {
      return wrap(done.error(), "deb: {}", member->name);
    }
    return {};
  }
}

}  // namespace

Format detect_format(std::string_view h) {
  auto starts = [&](std::string_view magic) { return h.starts_with(magic); };
  if (starts(std::string_view("\x1f\x8b\x08", 3))) return Format::kGzip;
  if (starts(std::string_view("PK\x03\x04", 4))) return Format::kZip;
  if (h.size() >= 21 && starts("!<arch>\n") && h.substr(8, 13) == "debian-binary") {
    return Format::kDeb;
  }
  if (starts("!<arch>\n")) return Format::kAr;
  if (starts(std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6))) return Format::kXz;
  if (starts(std::string_view("\x28\xb5\x2f\xfd", 4))) return Format::kZstd;
  if (starts("BZh")) return Format::kBzip2;
  if (h.size() >= 262 && h.substr(257, 5) == "ustar") return Format::kTar;
  return Format::kUnknown;
}

Result<void> unarchive(const std::string& archive, const std::string& out_dir, int strip,
                       ExtractLimits limits, BeforeWritingInto before_writing_into) {
  TRY(make_dirs(out_dir, 0755));
  TRY_ASSIGN(UniqueFd fd, open_read(archive));
  char head[512];
  size_t have = 0;
  while (have < sizeof head) {
    TRY_ASSIGN(size_t got, read_some(fd.get(), head + have, sizeof head - have, archive));
    if (got == 0) break;
    have += got;
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return os_error("seek", archive, errno);
  Format format = detect_format(std::string_view(head, have));
  if (format == Format::kUnknown) {
    return Error("unrecognized archive format for " + archive, ErrorCode::kInvalid);
  }
  InputFile in(fd.get(), archive);
  TRY_ASSIGN(Extractor out,
             Extractor::open(out_dir, strip, limits, std::move(before_writing_into)));
  switch (format) {
    case Format::kDeb: return extract_deb(in, out);
    case Format::kZip: {
      (void)fd.close(archive);
      return extract_zip(archive, out);
    }
    case Format::kAr: return extract_ar(in, out);
    default: return extract_tar_family(format, in, out);
  }
}

}  // namespace yot::archive
