// What `yot fetch` shares between the user command and the recipe-side
// command: the usage text and the reading of its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yot {

// The usage text of `yot fetch`, 38 lines each ended by a line feed.
std::string_view fetch_usage();

// The arguments of the file and inline forms.
struct FetchArgs {
  bool shell_quote = false;   // -e
  bool help = false;          // -h or --help
  bool missing_file = false;  // -f was the last word
  bool has_file = false;      // -f <file> was given
  std::string file;
  std::vector<std::string> positional;

  // The inline form: no -f, at least two positional words and the first is
  // exactly 64 hexadecimal characters (either case).
  bool is_inline() const;
};

// Reads the words in order; stops at -h/--help or at an -f without a file.
FetchArgs parse_fetch_args(const std::vector<std::string>& args);

}  // namespace yot
