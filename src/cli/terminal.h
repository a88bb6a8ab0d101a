// What standard error is to the person reading it: a terminal that can show
// a live status line and colour, or a pipe or file that gets exactly the
// plain texts. Every addition for a terminal is decided here, once.
#pragma once

#include <string>
#include <string_view>

namespace yot {

struct Terminal {
  bool is_tty = false;  // standard error is a terminal
  bool status = false;  // a live status line may be drawn on it
  bool colour = false;  // colour may be used on it

  // Standard error and the environment as they are: a terminal whose TERM
  // is set and not "dumb" gets the status line unless YOT_NO_STATUS is set
  // (not empty), and colour unless NO_COLOR is.
  static Terminal detect();
  // The width of standard error's terminal in columns; 80 when unknown.
  static int columns();
};

// `text` in the SGR attributes `sgr` ("1;31": bold red) when colour is on,
// else `text` unchanged.
std::string paint(const Terminal& term, std::string_view sgr, std::string_view text);

// The SGR attributes of failures.
inline constexpr std::string_view kFailureColour = "1;31";

}  // namespace yot
