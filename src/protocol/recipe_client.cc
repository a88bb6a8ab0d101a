#include "protocol/recipe_client.h"

#include "base/strings.h"
#include "protocol/payload.h"
#include "protocol/unix_socket.h"

namespace yot {
namespace {

std::vector<std::string> split_every(std::string_view reply) {
  std::vector<std::string> items;
  for (std::string_view part : split_all(reply, kUnitSep)) items.emplace_back(part);
  return items;
}

// target, 0x1E, rest
std::string with_record(std::string_view target, std::string_view rest) {
  std::string payload(target);
  payload.push_back(kRecordSep);
  payload.append(rest);
  return payload;
}

}  // namespace

Result<RecipeClient> dial_addr(const std::string& path) {
  TRY_ASSIGN(int fd, dial_unix(path));
  TRY_ASSIGN(std::unique_ptr<Client> c, new_client(fd));
  return RecipeClient(std::move(c));
}

Result<std::string> RecipeClient::dep_call(std::string_view command, std::string_view target,
                                           const std::vector<std::string>& overrides) {
  if (overrides.empty()) return c_->call(command, target);
  return c_->call(command, with_record(target, join(overrides, kUnitSepText)));
}

Result<std::string> RecipeClient::need(std::string_view target,
                                       const std::vector<std::string>& overrides) {
  return dep_call("need", target, overrides);
}

Result<std::string> RecipeClient::need_submit(std::string_view target,
                                              const std::vector<std::string>& overrides) {
  return dep_call("need-submit", target, overrides);
}

Result<std::vector<std::string>> RecipeClient::need_await(const std::vector<std::string>& ids) {
  TRY_ASSIGN(std::string reply, c_->call("need-await", join(ids, kUnitSepText)));
  return split_every(reply);
}

Result<std::string> RecipeClient::test(std::string_view target,
                                       const std::vector<std::string>& overrides) {
  return dep_call("test", target, overrides);
}

Result<std::string> RecipeClient::run(std::string_view target,
                                      const std::vector<std::string>& overrides) {
  return dep_call("run", target, overrides);
}

Result<std::string> RecipeClient::src(std::string_view path) { return c_->call("src", path); }

Result<void> RecipeClient::src_depfile(std::string_view path) {
  TRY(c_->call("src-depfile", path));
  return {};
}

Result<std::vector<std::string>> RecipeClient::src_glob(std::string_view pattern) {
  TRY_ASSIGN(std::string reply, c_->call("src-glob", pattern));
  return split_list(reply, kUnitSep);
}

Result<std::string> RecipeClient::forward(std::string_view target) {
  return c_->call("forward", target);
}

Result<void> RecipeClient::forward_src(std::string_view path) {
  TRY(c_->call("forward-src", path));
  return {};
}

Result<std::vector<std::string>> RecipeClient::forward_src_glob(std::string_view pattern) {
  TRY_ASSIGN(std::string reply, c_->call("forward-src-glob", pattern));
  return split_list(reply, kUnitSep);
}

Result<std::vector<std::string>> RecipeClient::config_get(const std::vector<std::string>& items) {
  TRY_ASSIGN(std::string reply, c_->call("config-get", join(items, kUnitSepText)));
  return split_every(reply);
}

Result<void> RecipeClient::config_set(const std::vector<std::string>& items) {
  TRY(c_->call("config-set", join(items, kUnitSepText)));
  return {};
}

Result<void> RecipeClient::skip() {
  TRY(c_->call("skip", ""));
  return {};
}

Result<std::string> RecipeClient::build_id() { return c_->call("build-id", ""); }

Result<std::string> RecipeClient::var(std::string_view target, std::string_view key) {
  return c_->call("var", with_record(target, key));
}

Result<std::string> RecipeClient::var_recursive(std::string_view target, std::string_view key) {
  return c_->call("var-r", with_record(target, key));
}

Result<std::vector<std::string>> RecipeClient::vars(std::string_view target,
                                                    const std::vector<std::string>& keys) {
  TRY_ASSIGN(std::string reply, c_->call("var", with_record(target, join(keys, kUnitSepText))));
  return split_every(reply);
}

Result<std::vector<std::string>> RecipeClient::fetch(std::string_view file, std::string_view name) {
  std::string payload(file);
  if (!name.empty()) {
    payload.push_back(' ');
    payload.append(name);
  }
  TRY_ASSIGN(std::string reply, c_->call("fetch", payload));
  return split_list(reply, kUnitSep);
}

Result<std::string> RecipeClient::fetch_inline(std::string_view hash,
                                               const std::vector<std::string>& urls) {
  std::string payload(hash);
  payload.push_back(kUnitSep);
  payload.append(join(urls, kUnitSepText));
  return c_->call("fetch-inline", payload);
}

}  // namespace yot
