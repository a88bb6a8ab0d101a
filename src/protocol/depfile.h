// Reading compiler depfiles: makefile rules listing every file a
// translation unit read. Only what compilers write is understood: line
// continuations, backslash escapes and the first colon of each rule; the
// targets before the colon are dropped and the prerequisites after it kept.
// Nothing else of make ("$$", "#", variables) means anything here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

// A bound far above any depfile a compiler writes (those run to a few
// megabytes), so that a recipe naming a device or a runaway file gets an
// error instead of an engine that grows without limit.
inline constexpr size_t kMaxDepfileBytes = 32 * 1024 * 1024;

// The text of the depfile at `path`: a regular file of at most
// kMaxDepfileBytes whose lines each fit the metadata line limit
// (kMaxLineBytes). Fails with read_regular_file's errors or
// "<path>:<line>: line too long".
Result<std::string> read_depfile(const std::string& path);

// The prerequisites of the depfile at `path` (read by read_depfile), each
// absolute or relative to the depfile's own directory, cleaned, and listed
// once at its first place. A read error is returned unchanged; otherwise
// the first bad rule's error.
Result<std::vector<std::string>> parse_depfile_file(const std::string& path);

// The prerequisite words of all rules in order, unresolved.
Result<std::vector<std::string>> parse_depfile(std::string_view text);

// Removes each backslash-newline (or backslash-CR-LF) together with the
// spaces and tabs that follow it. Other backslashes stay for the rule
// parser.
std::string join_depfile_continuations(std::string_view text);

// The non-empty lines of the text, each without a final "\r" and trimmed.
std::vector<std::string> split_depfile_rules(std::string_view text);

// The words after the first unescaped colon of one rule. Fails with
// "unterminated escape in depfile rule %q" or "missing ':' in depfile rule
// %q".
Result<std::vector<std::string>> parse_depfile_rule(std::string_view rule);

}  // namespace yot
