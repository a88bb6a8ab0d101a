// The typed client the recipe-side commands use: one method per session
// command, each one request over the session's socket. Targets are passed
// in their encoded form (labels already resolved); lists travel joined by
// 0x1F, and 0x1E separates a target from what follows it.
//
// Every method fails with the engine's error text when the engine replies
// with an error, or with "connection closed" when the connection ends
// first. Methods may be called from several threads at once; their
// requests share the one connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/line_client.h"

namespace yot {

class RecipeClient {
 public:
  explicit RecipeClient(std::unique_ptr<Client> c) : c_(std::move(c)) {}

  // An output directory.
  Result<std::string> need(std::string_view target, const std::vector<std::string>& overrides);
  // A build identifier.
  Result<std::string> need_submit(std::string_view target,
                                  const std::vector<std::string>& overrides);
  // The output directories, in identifier order.
  Result<std::vector<std::string>> need_await(const std::vector<std::string>& ids);
  // "PASS 1 0" or "FAIL 0 1".
  Result<std::string> test(std::string_view target, const std::vector<std::string>& overrides);
  Result<std::string> run(std::string_view target, const std::vector<std::string>& overrides);
  // The resolved path.
  Result<std::string> src(std::string_view path);
  Result<void> src_depfile(std::string_view path);
  // The matching paths; none for an empty reply.
  Result<std::vector<std::string>> src_glob(std::string_view pattern);
  Result<std::string> forward(std::string_view target);
  Result<void> forward_src(std::string_view path);
  Result<std::vector<std::string>> forward_src_glob(std::string_view pattern);
  // KEY=VALUE items in request order.
  Result<std::vector<std::string>> config_get(const std::vector<std::string>& items);
  Result<void> config_set(const std::vector<std::string>& items);
  Result<void> skip();
  // The identifier of the inputs declared so far.
  Result<std::string> build_id();
  Result<std::string> var(std::string_view target, std::string_view key);
  Result<std::string> var_recursive(std::string_view target, std::string_view key);
  // KEY=VALUE items in key order.
  Result<std::vector<std::string>> vars(std::string_view target,
                                        const std::vector<std::string>& keys);
  // NAME=PATH items; `name` may be empty for every entry of the file.
  Result<std::vector<std::string>> fetch(std::string_view file, std::string_view name);
  // The blob path.
  Result<std::string> fetch_inline(std::string_view hash, const std::vector<std::string>& urls);

  // Closes the connection; no call may be running.
  Result<void> close() { return c_->close(); }

 private:
  Result<std::string> dep_call(std::string_view command, std::string_view target,
                               const std::vector<std::string>& overrides);

  std::unique_ptr<Client> c_;
};

// Connects to the session socket at `path`.
Result<RecipeClient> dial_addr(const std::string& path);

}  // namespace yot
