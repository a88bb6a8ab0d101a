// The user command table: the single source of command dispatch and of the
// command rows of the help banner.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yot {

// Runs a command with the words after the command word; returns the exit
// status (fatal errors end the process themselves).
using CommandMain = int (*)(const std::vector<std::string>& args);

struct Command {
  std::string_view name;         // matched exactly and case-sensitively
  std::string_view synopsis;     // the arguments, as shown in the banner
  std::string_view description;  // a short phrase for the banner
  CommandMain handler;
  bool listed;  // whether the banner shows the row (aliases such as -h are not shown)
};

// Every command row in banner order. A name may have several rows (fetch has
// one per form); dispatch takes the first.
std::span<const Command> commands();

// The first row named `name`, or nullptr.
const Command* find_command(std::string_view name);

// The help banner: a fixed text ending in a newline.
std::string help_banner();

}  // namespace yot
