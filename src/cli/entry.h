// The process entry: the recipe-side switch and user command dispatch.
#pragma once

namespace yot {

// Runs the program with the process arguments and returns the exit status:
// no command word prints the banner on standard error (status 1), a
// non-empty YOT_SOCK hands everything to the recipe side, and otherwise the
// first argument picks a command from the command table.
int main_entry(int argc, char** argv);

}  // namespace yot
