#include "protocol/recipe_client.h"

#include <fmt/core.h>

#include "base/strings.h"
#include "protocol/unix_socket.h"

namespace yot {
namespace {

// A recipe is told the first line of an engine error: its message says
// what failed, and the lines after it (a missing recipe's search list) are
// the engine's to report where it reports the failure.
Result<std::string> first_line_of_error(Result<std::string> reply) {
  if (reply) return reply;
  const Error& e = reply.error();
  CutResult line = cut(e.message(), '\n');
  if (!line.found) return reply;
  return Error(std::string(line.before), e.code(), e.sys_errno());
}

}  // namespace

Result<void> check_no_line_break(std::string_view command, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return {};
  return Error(fmt::format("{}: argument holds a line break", command), ErrorCode::kInvalid);
}

Result<RecipeClient> dial_addr(const std::string& path) {
  TRY_ASSIGN(int fd, dial_unix(path));
  TRY_ASSIGN(std::unique_ptr<Client> c, new_client(fd));
  return RecipeClient(std::move(c));
}

Result<std::string> RecipeClient::call(const RecipeCommand& command, std::string_view head,
                                       std::span<const std::string> items) {
  std::string payload = encode_payload(command.payload, head, items);
  TRY(check_no_line_break(command.name, payload));
  return first_line_of_error(c_->call(command.name, payload));
}

std::vector<Result<std::string>> RecipeClient::call_all(RecipeCommandId id,
                                                        std::span<const std::string> heads,
                                                        std::span<const std::string> items) {
  const RecipeCommand& command = recipe_command(id);
  std::vector<std::string> payloads;
  payloads.reserve(heads.size());
  for (const std::string& head : heads) {
    payloads.push_back(encode_payload(command.payload, head, items));
    // Nothing of the batch goes out when one of its lines could not.
    if (auto ok = check_no_line_break(command.name, payloads.back()); !ok) {
      return std::vector<Result<std::string>>(heads.size(), ok.error());
    }
  }
  std::vector<Result<std::string>> replies = c_->call_all(command.name, payloads);
  for (Result<std::string>& r : replies) r = first_line_of_error(std::move(r));
  return replies;
}

}  // namespace yot
