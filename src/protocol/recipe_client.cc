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

}  // namespace yot
