// The recipe-side subcommands: what `yot need`, `yot src`, `yot config-get`
// and the others do when a recipe runs them. Each sends its requests over
// the session connection and prints the replies on standard output, one
// per line, so shell recipes can capture them. Every failure is fatal.
// Most follow the generic forms of their payload (recipe_commands.h); the
// rest parse their own options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/recipe_client.h"

namespace yot {

// Runs one recipe subcommand with its arguments (the words after it) and
// returns the exit status; a failure ends the process with a fatal line.
int run_recipe_command(RecipeClient& client, const RecipeCommand& command,
                       const std::vector<std::string>& args);

// Prints KEY=VALUE texts: "KEY='VALUE'" with shell quoting, the value alone
// with value_only, else the texts as they are.
void print_key_vals(const std::vector<std::string>& texts, bool shell_quote, bool value_only);

// The value in single quotes, each single quote written as '"'"'.
std::string shell_quote(std::string_view value);

}  // namespace yot
