// The two bytes that separate the parts of encoded requests, protocol
// payloads and metadata records. 0x1E separates a target from what follows
// it (overrides, variable keys); 0x1F separates the items of a list
// (target arguments, KEY=VAL pairs). Neither may appear in a configuration
// value or a label, which keeps every encoding unambiguous.
#pragma once

#include <string_view>

namespace yot {

inline constexpr char kRecordSep = '\x1e';
inline constexpr char kUnitSep = '\x1f';
// The same bytes as texts, for joining.
inline constexpr std::string_view kRecordSepText{&kRecordSep, 1};
inline constexpr std::string_view kUnitSepText{&kUnitSep, 1};

}  // namespace yot
