// The recipe side of the program: when a recipe runs `yot <subcommand>`
// (YOT_SOCK set), the word picks a row of the recipe command table
// (protocol/recipe_commands.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yot {

// Runs one recipe subcommand. `args` are the process arguments after the
// program name (args[0] is the subcommand word, so args is never empty);
// `socket_path` names the engine's session socket. "ar" and "unar" run as
// the user commands do, without the engine. Returns the exit status or ends
// the process with a fatal line ("unknown recipe command: <word>").
int client_main(std::string_view socket_path, const std::vector<std::string>& args);

}  // namespace yot
