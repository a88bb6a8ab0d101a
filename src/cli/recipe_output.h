// How a failed recipe's captured output is shown: between two marker
// lines, read from its file as a stream. Output of ordinary length is
// shown whole and unchanged; very long output (a recipe that printed
// hundreds of megabytes) shows its first and last lines with the number of
// bytes left out and where the whole output is kept, so neither memory nor
// the terminal has to hold all of it.
#pragma once

#include <cstddef>
#include <string_view>

#include "cli/terminal.h"
#include "model/target.h"

namespace yot {

// Output up to this size is shown whole: megabytes of compiler errors are
// still shown as printed.
inline constexpr size_t kRecipeOutputShownWhole = 16 * 1024 * 1024;
// Longer output shows at most this much of its beginning and of its end,
// cut at line ends.
inline constexpr size_t kRecipeOutputHeadTail = 1024 * 1024;

// Writes the captured output in `output_fd` (read from offset 0 with
// pread) to `out`: nothing for empty output, else
// "---- recipe output: <target> ----", the output (with a newline added
// when it lacks a final one), and "---- end recipe output: <target> ----".
// `log_file` names where the whole output is kept, for the line that
// stands for the part left out of very long output. With colour on, the
// marker lines are painted.
void write_recipe_output(int out, const Target& target, int output_fd, std::string_view log_file,
                         const Terminal& term);

}  // namespace yot
