#include "cli/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "base/sigpipe.h"
#include "cli/commands.h"
#include "cli/recipe_commands.h"

namespace yot {

int main_entry(int argc, char** argv) {
  // The logger needs no set-up: its "yot: " prefix and its lack of a time
  // stamp are fixed.
  ignore_sigpipe();
  // This check comes before the recipe-side switch, so a recipe that runs a
  // bare `yot` sees the banner too.
  if (argc < 2) {
    write_all(STDERR_FILENO, help_banner());
    return 1;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  const char* sock = std::getenv("YOT_SOCK");
  if (sock != nullptr && sock[0] != '\0') return client_main(sock, words);

  const Command* command = find_command(words.front());
  if (command == nullptr) {
    write_all(STDERR_FILENO, "yot: unknown command " + quote(words.front()) + "\n" + help_banner());
    return 1;
  }
  words.erase(words.begin());
  return command->handler(words);
}

}  // namespace yot
