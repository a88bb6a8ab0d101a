// The client the recipe-side commands use: each call is one request over
// the session's socket, its payload laid out in the command's payload form
// (recipe_commands.h). Targets are passed in their encoded form, labels
// already resolved.
//
// A call fails with the first line of the engine's error text when the
// engine replies with an error, or with "connection closed" when the
// connection ends first. A payload holding a line break is refused before
// anything is sent (check_no_line_break).
// Calls may come from several threads at once; their requests share the
// one connection.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/line_client.h"
#include "protocol/recipe_commands.h"

namespace yot {

class RecipeClient {
 public:
  explicit RecipeClient(std::unique_ptr<Client> c) : c_(std::move(c)) {}

  // Sends `command` with `head` (its text, target or file) and `items`
  // (its list, overrides, keys or entry name); returns the reply payload.
  Result<std::string> call(const RecipeCommand& command, std::string_view head,
                           std::span<const std::string> items = {});
  Result<std::string> call(RecipeCommandId id, std::string_view head,
                           std::span<const std::string> items = {}) {
    return call(recipe_command(id), head, items);
  }

  // One request of `command` per head, all at once, each with `items`;
  // the results in the order of the heads.
  std::vector<Result<std::string>> call_all(RecipeCommandId id, std::span<const std::string> heads,
                                            std::span<const std::string> items = {});

  // Closes the connection; no call may be running.
  Result<void> close() { return c_->close(); }

 private:
  std::unique_ptr<Client> c_;
};

// Refuses a text holding a line feed or a carriage return: a request is one
// line, and such a text would end it early or split it into two requests
// of which the engine would answer the first as if it were whole. Error:
// "<command>: argument holds a line break".
Result<void> check_no_line_break(std::string_view command, std::string_view text);

// Connects to the session socket at `path`.
Result<RecipeClient> dial_addr(const std::string& path);

}  // namespace yot
