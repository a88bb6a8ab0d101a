#include "cli/recipe_commands.h"

#include "base/log.h"
#include "cli/command_handlers.h"
#include "cli/recipe_side.h"

namespace yot {
namespace {

constexpr std::string_view kNeedArgs = "[-c KEY=VAL]... <targets...> [-- args...]";

constexpr RecipeCommand kRecipeCommands[] = {
    {"need", kNeedArgs, "build targets, print their output directories", true},
    {"need-tool", kNeedArgs,
     "like need, for build-time tools: host YOT_OS/YOT_ARCH, YOT_MODE=release", true},
    {"need-submit", kNeedArgs, "start builds now, print their build ids", true},
    {"need-await", "<id...>", "wait for submitted builds, print their output directories", true},
    {"src", "<paths...>", "declare source files, print their paths", true},
    {"src-depfile", "<file>", "declare the sources listed in a compiler depfile", true},
    {"src-glob", "<patterns...>", "declare a glob, print the matching files", true},
    {"forward", "<targets...>", "need targets and pass them on to dependents", true},
    {"forward-src", "<paths...>", "declare sources that dependents inherit", true},
    {"forward-src-glob", "<patterns...>", "declare a glob that dependents inherit", true},
    {"config-get", "[-e] <key[=default]...>", "read configuration values", true},
    {"config-set", "<KEY=VAL...>", "set configuration for the targets needed after it", true},
    {"skip", "", "declare that the recipe produces no output", true},
    {"var", "[-r] [-e] <target> <key...>", "read variables published by a target", true},
    {"build-id", "", "print an identifier of the inputs declared so far", true},
    {"fetch", "[-e] [-f <file.fetch>] [name]", "fetch entries from a file, print their paths",
     true},
    {"fetch", "[-e] <hash> <url...>", "inline fetch, print the content-store blob path", true},
    {"test", "[-c KEY=VAL]... <targets...>", "build test targets, print PASS or FAIL", false},
    {"run", "[-c KEY=VAL]... <targets...>", "build run targets, print their output directories",
     false},
};

}  // namespace

std::span<const RecipeCommand> recipe_commands() { return kRecipeCommands; }

int client_main(std::string_view socket_path, const std::vector<std::string>& args) {
  const std::string& word = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The only user commands available inside a recipe; they need no engine.
  if (word == "ar") return cmd_ar(rest);
  if (word == "unar") return cmd_unar(rest);
  auto client = dial_addr(std::string(socket_path));
  if (!client) fatalf("connect to engine: {}", client.error().message());
  RecipeHandler handler = find_recipe_handler(word);
  if (handler == nullptr) fatalf("unknown recipe command: {}", word);
  int status = handler(*client, rest);
  (void)client->close();
  return status;
}

}  // namespace yot
