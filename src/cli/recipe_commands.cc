/*
 * Runs the subcommand word a recipe gives: ar and unar are handled in this process, while other
 * words go over a connection to the engine that serves this one command.
 */
#include "cli/recipe_commands.h"

#include "base/log.h"
#include "cli/command_handlers.h"
#include "cli/recipe_side.h"
#include "protocol/recipe_commands.h"

namespace yot {

int client_main(std::string_view socket_path, const std::vector<std::string>& args) {
  const std::string& word = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The only user commands available inside a recipe; they need no engine.
  if (word == "ar") return cmd_ar(rest);
  if (word == "unar") return cmd_unar(rest);
  auto client = dial_addr(std::string(socket_path));
  if (!client) fatalf("connect to engine: {}", client.error().message());
  // Looked up only after dialling, so with no engine reachable even an unknown word reports the
  // connect error.
  const RecipeCommand* command = find_typed_command(word);
  if (command == nullptr) fatalf("unknown recipe command: {}", word);
  int status = run_recipe_command(*client, *command, rest);
  (void)client->close();
  return status;
}

}  // namespace yot
