// Reading Unix ar archives (also the outer layer of a deb): 60-byte member
// headers, names with the surrounding white space and trailing slashes
// removed, decimal sizes, odd sizes followed by one pad byte. Symbol and
// long-name tables (names "/" and "//", empty once trimmed) are skipped.
#pragma once

#include <functional>
#include <string_view>

#include "archive/extractor.h"
#include "archive/io.h"

namespace yot::archive {

// Which members to keep; all when empty.
using MemberFilter = std::function<bool(std::string_view name)>;

// Extracts the members of `src` as files of mode 0644. Errors:
// "ar: read magic: ...", "ar: bad magic %q", "ar: read header: ...",
// "ar: bad size %q: not a number: %q"; content failures as they are.
Result<void> extract_ar(Source& src, Extractor& out, const MemberFilter& keep = {});

// The decimal number in `text`; empty is 0. Error: "not a number: %q".
Result<uint64_t> parse_decimal(std::string_view text);

}  // namespace yot::archive
