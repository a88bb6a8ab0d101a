// The session commands through which a recipe declares its non-target
// inputs and reads values: sources, depfiles and globs (also forwarded
// ones), configuration keys, published variables and fetched files.
//
// Each declaring command hashes what it declares through the engine
// without the session lock and appends its record under the lock; the
// record decides later whether the target is stale.
#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "engine/recipe_session.h"
#include "fetch/blobs.h"
#include "fetch/entries.h"
#include "protocol/depfile.h"
#include "protocol/payload.h"

namespace yot {

// Paths are relative to the target's package, never to the directory the
// recipe runs in; "//" starts at the target's repository root.
std::string RecipeSession::resolve_src_path(std::string_view p) {
  auto root_result = host_->target_root(req_.target);
  std::string root = root_result ? std::move(*root_result) : std::string();
  if (p.starts_with("//")) return path::join(root, p.substr(2));
  if (p.starts_with("/")) return std::string(p);
  return path::join({root, req_.target.pkg, p});
}

// Variant keys answer from the session's own request: the variant is part
// of the request's identity and a recipe cannot change it for itself.
std::string RecipeSession::resolve_config(std::string_view key, std::string_view fallback,
                                          const ConfigMap& ctx) const {
  for (const Variant::Pair& pair : req_.variant.pairs()) {
    if (pair.key == key) return pair.val;
  }
  return resolve_value(key, fallback, ctx, defaults_);
}

Result<std::string> RecipeSession::declare_source(std::string_view payload, bool forward,
                                                  std::string_view what, uint64_t arrival) {
  std::string p = resolve_src_path(payload);
  auto hash = host_->hash_file(p);
  if (!hash) return wrap(hash.error(), "{} {}", what, payload);
  {
    MutexLock lock(mu_);
    sources_.add(arrival, SourceDep{p, *hash, forward});
  }
  return forward ? std::move(*hash) : std::move(p);
}

Result<std::string> RecipeSession::declare_glob(std::string_view payload, bool forward,
                                                std::string_view what, uint64_t arrival) {
  std::string pattern = resolve_src_path(payload);
  auto glob = host_->eval_glob(pattern);
  if (!glob) return wrap(glob.error(), "{}", what);
  {
    MutexLock lock(mu_);
    globs_.add(arrival, GlobDep{std::move(pattern), glob->hash, forward});
  }
  return join(glob->paths, kUnitSepText);
}

bool RecipeSession::below_own_dir(std::string_view path) const {
  return std::ranges::any_of(own_dirs_, [&](const std::string& dir) {
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
  });
}

// A compiler lists what it read, also the recipe's own copies in its
// scratch or staging directory (a generated file copied there to be
// compiled). Those are gone when the recipe ends; what they were copied
// from is recorded by the `need` or `src` that gave it. Recorded, they
// would make every later build run the recipe again.
Result<std::string> RecipeSession::handle_src_depfile(std::string_view payload, uint64_t arrival) {
  auto files = parse_depfile_file(std::string(payload));
  if (!files) return wrap(files.error(), "src-depfile");
  std::vector<std::string> skipped;
  for (std::string& file : *files) {
    if (below_own_dir(file)) {
      skipped.push_back(std::move(file));
      continue;
    }
    auto hash = host_->hash_file(file);
    if (!hash) return wrap(hash.error(), "src-depfile {}", file);
    MutexLock lock(mu_);
    sources_.add(arrival, SourceDep{std::move(file), std::move(*hash), false});
  }
  if (!skipped.empty()) {
    host_->info(fmt::format("src-depfile {}: not recorded, below the recipe's own directories: {}",
                            req_.target.str(), join(skipped, " ")));
  }
  return std::string();
}

Result<std::string> RecipeSession::handle_config_get(std::string_view payload, uint64_t arrival) {
  std::vector<std::string> reply;
  // Held across the loop so that a concurrent config-set lands before or
  // after the whole command; nothing in the loop calls the engine.
  MutexLock lock(mu_);
  const ConfigMap& ctx = *config_ctx_;
  for (std::string_view item : split_all(payload, kUnitSep)) {
    CutResult kv = cut(item, '=');
    std::string value = resolve_config(kv.before, kv.after, ctx);
    if (auto ok = validate_value(kv.before, value); !ok) return wrap(ok.error(), "config-get");
    if (!req_.variant.is_key(kv.before)) {
      configs_.add(arrival, ConfigDep{std::string(kv.before), std::string(kv.after), value});
    }
    std::string& out = reply.emplace_back(kv.before);
    out.push_back('=');
    out.append(value);
  }
  return join(reply, kUnitSepText);
}

Result<std::string> RecipeSession::handle_config_set(std::string_view payload) {
  auto overrides = parse_config_overrides(payload);
  if (!overrides) return wrap(overrides.error(), "config-set");
  MutexLock lock(mu_);
  auto next = std::make_shared<ConfigMap>(*config_ctx_);
  for (auto& [key, value] : *overrides) (*next)[key] = std::move(value);
  config_ctx_ = std::move(next);
  return std::string();
}

// The variable commands read what the target published and build nothing,
// so the recipe must have built the target first; its need records it.
Result<std::string> RecipeSession::handle_var(std::string_view payload) {
  CutResult parts = cut(payload, kRecordSep);
  if (!parts.found) return make_error("var: expected target{}key", kRecordSep);
  auto target = resolve_target(parts.before);
  if (!target) return wrap(target.error(), "var");
  std::string shown = target->str();
  Request req = make_plain_request(std::move(*target));
  std::vector<std::string_view> keys = split_all(parts.after, kUnitSep);
  auto vars = host_->requests().read_vars(req);
  if (keys.size() == 1) {
    if (!vars) return wrap(vars.error(), "var {} {}", shown, keys[0]);
    auto it = vars->find(std::string(keys[0]));
    return it == vars->end() ? std::string() : it->second;
  }
  if (!vars) return wrap(vars.error(), "var {}", shown);
  std::vector<std::string> items;
  for (std::string_view key : keys) {
    auto it = vars->find(std::string(key));
    std::string& item = items.emplace_back(key);
    item.push_back('=');
    if (it != vars->end()) item.append(it->second);
  }
  return join(items, kUnitSepText);
}

// The words come from the outputs of requests below the target, which the
// recipe did not need itself: a change of one of them leaves the target's
// own stamp as it was. So each request the walk reached is recorded as a
// dependency with the stamp it has now, and the recipe runs again when one
// of them changes.
Result<std::string> RecipeSession::handle_var_recursive(std::string_view payload,
                                                        uint64_t arrival) {
  CutResult parts = cut(payload, kRecordSep);
  if (!parts.found) return make_error("var-r: expected target{}key", kRecordSep);
  auto target = resolve_target(parts.before);
  if (!target) return wrap(target.error(), "var-r");
  Request req = make_plain_request(std::move(*target));
  const RequestStore& store = host_->requests();
  std::vector<Request> reached;
  std::string value = store.read_var_recursive(req, parts.after, &reached);
  for (const Request& dep : reached) {
    auto stamp = store.read_stamp(dep);
    if (!stamp) continue;  // no result, so nothing of it was read
    BuildResult result;
    result.stamp = std::move(*stamp);
    if (auto deep = store.read_deep_info(dep)) result.deep_info = std::move(*deep);
    record_dep(dep, result, false, arrival);
  }
  return value;
}

// The fetch commands: files pinned by hash in `.fetch` files, and
// inline fetches of one hash from given mirrors. Blobs land in the engine's
// content store.
//
// A `.fetch` file is an input of the target: it is recorded as a source
// before anything is downloaded, so the record holds it even when a
// download fails. The blobs themselves are not recorded; the hashes in the
// recorded file fix their content.
Result<std::string> RecipeSession::handle_fetch(std::string_view payload, uint64_t arrival) {
  CutResult parts = cut(payload, ' ');
  std::string file = resolve_src_path(parts.before);
  auto hash = host_->hash_file(file);
  if (!hash) return wrap(hash.error(), "fetch");
  {
    MutexLock lock(mu_);
    sources_.add(arrival, SourceDep{file, std::move(*hash), false});
  }
  auto entries = fetch::parse_file(file);
  if (!entries) return wrap(entries.error(), "fetch");
  if (parts.found && !parts.after.empty()) return fetch::named(cas_, *entries, parts.after);
  TRY_ASSIGN(std::vector<std::string> items, fetch::all(cas_, *entries));
  return join(items, kUnitSepText);
}

Result<std::string> RecipeSession::handle_fetch_inline(std::string_view payload) {
  std::vector<std::string_view> items = split_all(payload, kUnitSep);
  if (items.size() < 2) return make_error("fetch-inline: expected hash and at least one URL");
  std::vector<std::string> urls(items.begin() + 1, items.end());
  return fetch::blob_inline(cas_, items[0], urls);
}

}  // namespace yot
