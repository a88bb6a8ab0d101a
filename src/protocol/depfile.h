// Reading compiler depfiles: makefile rules listing every file a
// translation unit read. Only what compilers write is understood: line
// continuations, backslash escapes and the first colon of each rule; the
// targets before the colon are dropped and the prerequisites after it kept.
// Nothing else of make ("$$", "#", variables) means anything here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

// The prerequisites of the depfile at `path`, each absolute or relative to
// the depfile's own directory, cleaned, and listed once at its first
// place. A read error is returned unchanged; otherwise the first bad rule's
// error.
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
