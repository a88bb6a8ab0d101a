// The recipe side of the program: when a recipe runs `yot <subcommand>`
// (YOT_SOCK set), the word picks a row of this table. The table is also the
// source of the banner's recipe rows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yot {

struct RecipeCommand {
  std::string_view name;
  std::string_view synopsis;
  std::string_view description;
  bool listed;  // shown in the help banner
};

// Every recipe subcommand in banner order; `fetch` has one row per form.
std::span<const RecipeCommand> recipe_commands();

// Runs one recipe subcommand. `args` are the process arguments after the
// program name (args[0] is the subcommand word, so args is never empty);
// `socket_path` names the engine's session socket. "ar" and "unar" run as
// the user commands do, without the engine. Returns the exit status or ends
// the process with a fatal line ("unknown recipe command: <word>").
int client_main(std::string_view socket_path, const std::vector<std::string>& args);

}  // namespace yot
