// Extraction of an archive of any supported kind into a directory. The
// kind comes from the file's leading bytes, never its name:
//
//   1F 8B 08                      gzip members, each a tar stream (tar.gz, apk)
//   "PK" 03 04                    zip
//   "!<arch>\n" "debian-binary"   deb (an ar whose data.tar* member is unpacked)
//   "!<arch>\n"                   ar
//   FD "7zXZ" 00                  tar in xz
//   28 B5 2F FD                   tar in Zstandard
//   "BZh"                         tar in bzip2
//   "ustar" at offset 257         plain tar
//
// All writing goes through an Extractor (see extractor.h for the rules that
// keep every entry inside the output directory).
#pragma once

#include <string>
#include <string_view>

#include "archive/extractor.h"
#include "base/error.h"

namespace yot::archive {

enum class Format { kGzip, kZip, kDeb, kAr, kXz, kZstd, kBzip2, kTar, kUnknown };

// The kind of archive whose first bytes (up to 512) are `head`.
Format detect_format(std::string_view head);

// Extracts `archive` into `out_dir` (created with its parents, mode 0755),
// stripping `strip` leading path elements from every name, within
// `limits`. Extraction stops at the first failing entry; entries already
// written stay. `before_writing_into`, where given, is the extractor's hook
// (extractor.h).
Result<void> unarchive(const std::string& archive, const std::string& out_dir, int strip,
                       ExtractLimits limits = {}, BeforeWritingInto before_writing_into = {});

}  // namespace yot::archive
