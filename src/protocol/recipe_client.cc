#include "protocol/recipe_client.h"

#include "protocol/unix_socket.h"

namespace yot {

Result<RecipeClient> dial_addr(const std::string& path) {
  TRY_ASSIGN(int fd, dial_unix(path));
  TRY_ASSIGN(std::unique_ptr<Client> c, new_client(fd));
  return RecipeClient(std::move(c));
}

Result<std::string> RecipeClient::call(const RecipeCommand& command, std::string_view head,
                                       std::span<const std::string> items) {
  return c_->call(command.name, encode_payload(command.payload, head, items));
}

std::vector<Result<std::string>> RecipeClient::call_all(RecipeCommandId id,
                                                        std::span<const std::string> heads,
                                                        std::span<const std::string> items) {
  const RecipeCommand& command = recipe_command(id);
  std::vector<std::string> payloads;
  payloads.reserve(heads.size());
  for (const std::string& head : heads) {
    payloads.push_back(encode_payload(command.payload, head, items));
  }
  return c_->call_all(command.name, payloads);
}

}  // namespace yot
