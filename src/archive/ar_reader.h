// Reading Unix ar archives (also the outer layer of a deb): 60-byte member
// headers, names with the surrounding white space and trailing slashes
// removed, decimal sizes, odd sizes followed by one pad byte. Symbol and
// long-name tables (names "/" and "//", empty once trimmed) are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/extractor.h"
#include "archive/io.h"

namespace yot::archive {

// One member header: the name trimmed of white space and trailing "/", and
// the size of the data that follows it.
struct ArMember {
  std::string name;
  uint64_t size = 0;
};

// Reads the archive's magic: "ar: read magic: ...", "ar: bad magic %q".
Result<void> read_ar_magic(Source& src);
// The next member's header, or nullopt at the end of the input exactly at a
// header boundary: "ar: read header: ...", "ar: bad size %q: ...". The
// member's data follows in `src`; skip_ar_member passes over what is left.
Result<std::optional<ArMember>> read_ar_header(Source& src);
// Skips `left` bytes of the member's data and the pad byte after an odd
// size.
Result<void> skip_ar_member(Source& src, const ArMember& member, uint64_t left);

// Extracts the members of `src` as files of mode 0644. Errors:
// "ar: read magic: ...", "ar: bad magic %q", "ar: read header: ...",
// "ar: bad size %q: not a number: %q"; content failures as they are.
Result<void> extract_ar(Source& src, Extractor& out);

// The decimal number in `text`; empty is 0. Error: "not a number: %q".
Result<uint64_t> parse_decimal(std::string_view text);

}  // namespace yot::archive
