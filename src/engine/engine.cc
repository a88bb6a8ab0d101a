// Engine construction, the entry of the request path, repositories, recipe
// directories and the recipe cache.
#include "engine/engine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/temp_name.h"
#include "engine/engine_parts.h"
#include "engine/process_runner.h"
#include "engine/request_build.h"
#include "engine/store_gc.h"
#include "protocol/session.h"
#include "store/hash.h"
#include "store/sweep.h"

namespace yot {
namespace {

std::string running_program() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// A fresh directory holding a `yot` link to this program, so recipes find
// the program on their PATH. Empty when it cannot be made.
std::string make_bin_dir(const std::string& program) {
  std::string tmpl = temp_template("bin");
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  if (::symlink(program.c_str(), (tmpl + "/yot").c_str()) != 0) {
    (void)remove_all(tmpl);
    return "";
  }
  return tmpl;
}

// How often a build looks for what killed processes left behind, and how
// long a leftover must have been untouched before it goes.
constexpr std::chrono::hours kSweepInterval{1};
constexpr std::chrono::hours kLeftoverAge{1};

// Removes the temporary names of writers that were killed: in the store
// (store/<cas|trace>/<kind>/HH/<name>, snapshots one level down) and the
// tree cache, and this program's scratch directories, scratch files and
// sockets in the temporary directory. At most once per interval, as it lists every store
// directory.
void sweep_leftovers(const std::string& store_dir, const Cas& cas) {
  if (!sweep_due(path::join(store_dir, "last-sweep"), kSweepInterval)) return;
  (void)sweep_orphans(store_dir, 4, kLeftoverAge, tmp_sibling_owner);
  (void)sweep_orphans(cas.tree_cache_dir(), 2, kLeftoverAge, tmp_sibling_owner);
  (void)sweep_orphans(temp_dir(), 1, kLeftoverAge, [](std::string_view name) {
    std::optional<pid_t> owner = temp_name_owner(name);
    return owner ? owner : session_socket_owner(name);
  });
}

// Every request being handled holds its lock file open, and every running
// recipe a socket and capture files, so a graph of a few thousand targets
// needs more descriptors than the customary soft limit of 1024. The hard
// limit is what the system grants; take all of it.
void raise_descriptor_limit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

namespace {

// A client for the configured cache URL that logs through the engine's
// warnings and counts into its transfer meter.
std::unique_ptr<RemoteCache> new_remote_client_of(const EngineParts& p, bool quiet = false) {
  const EngineParts* parts = &p;
  RemoteCache::Log log;
  if (!quiet) log = [parts](std::string_view line) { parts->warn(line); };
  return std::make_unique<RemoteCache>(
      p.config.cache_url, std::move(log), p.hooks.transfer_meter, RemoteLimits{},
      remote_access_from_env(p.config.cache_token_env, p.config.cache_ca_file, p.root));
}

}  // namespace

bool Engine::take_store_grew() { return parts_->store_grew.exchange(false); }

Result<std::unique_ptr<Engine>> Engine::create(EngineOptions options) {
  raise_descriptor_limit();
  std::unique_ptr<Engine> e(new Engine());
  e->parts_ = std::make_unique<EngineParts>();
  EngineParts& p = *e->parts_;
  Config& config = options.config;
  EngineLayout& layout = e->layout_;
  layout.root = std::move(options.root);
  p.root = layout.root;
  const StoreLayout stores = StoreLayout::for_project(layout.root, config);
  layout.base_dir = stores.base_dir;
  const std::string& store_dir = stores.store_dir;
  p.store = RequestStore(layout.base_dir);
  p.cas = Cas(stores.cas_dir, stores.tree_cache_dir);
  p.traces = TraceStore(store_dir);
  p.lock_waits.set_dir(path::join(layout.base_dir, "waits"));
  // Failures surface later, in the operations that need the directories.
  (void)p.cas.init();
  (void)p.traces.init();
  sweep_leftovers(store_dir, p.cas);
  p.program = running_program();
  p.build_stamp = std::move(options.build_stamp);
  if (p.build_stamp.empty()) {
    if (auto h = hash_file(p.program)) {
      p.build_stamp = *h;
    } else {
      p.build_stamp =
          fmt::format("unknown-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    }
  }
  {
    MutexLock lock(e->repo_mu_);  // not shared yet; taken for the lock analysis
    for (const auto& [name, label] : config.repos) {
      e->repos_[name] = RepoEntry{label, "", "", std::nullopt, std::nullopt};
    }
  }
  p.bin_dir = make_bin_dir(p.program);
  p.variant = Variant::compute(config.variant_keys);
  layout.variant_dir = p.variant.dir(layout.base_dir);
  {
    std::string real_root = real_path(layout.root).value_or(layout.root);
    p.inputs.set_moving_dirs({layout.base_dir, path::join(layout.root, config.out_dir),
                              path::join(real_root, config.build_dir),
                              path::join(real_root, config.out_dir)});
  }
  p.inputs.set_persistent(stores.hash_cache);
  p.config = std::move(config);
  p.hooks = std::move(options.hooks);
  if (!p.config.cache_url.empty()) p.remote = new_remote_client_of(p);
  if (options.jobs > 0) p.slots.set_limit(options.jobs);
  p.runner = std::move(options.runner);
  if (!p.runner) {
    p.runner = make_process_runner(ProcessRunnerSettings{
        p.program, p.bin_dir, layout.root, p.hooks.recipe_stdout_fd, p.hooks.recipe_stderr_fd});
  }
  layout.bin_dir = p.bin_dir;
  e->resolver_ = std::make_unique<Resolver>(p.config.recipe_dirs);
  if (auto r = e->resolve_recipe_dirs(); !r) {
    e->close();
    return r.error();
  }
  e->resolver_ = std::make_unique<Resolver>(p.config.recipe_dirs);
  return e;
}

Engine::~Engine() { close(); }

void Engine::close() {
  parts_->wait_background_idle();
  MutexLock lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  parts_->inputs.save();
  if (!parts_->bin_dir.empty()) (void)remove_all(parts_->bin_dir);
}

void EngineParts::background_started() { background_.add(); }
void EngineParts::background_finished() { background_.done(); }
void EngineParts::wait_background_idle() { background_.wait(); }

const Variant& Engine::variant() const { return parts_->variant; }
const Config& Engine::config() const { return parts_->config; }
const std::string& Engine::build_stamp() const { return parts_->build_stamp; }
std::string_view Engine::portable_root() const { return parts_->portable_root(); }
RemoteCache* Engine::remote() const { return parts_->remote.get(); }

std::unique_ptr<RemoteCache> Engine::new_remote_client(bool quiet) const {
  if (parts_->config.cache_url.empty()) return nullptr;
  return new_remote_client_of(*parts_, quiet);
}
const Cas& Engine::cas() const { return parts_->cas; }
const RequestStore& Engine::store() const { return parts_->store; }
InputCaches& Engine::inputs() { return parts_->inputs; }

Result<BuildResult> Engine::request(const std::vector<std::string>& chain, const Request& req,
                                    RequestMode mode) {
  if (req.target.name == "__pkg__") {
    return make_error(
        "{} is not a build target (use it in recipe_dir, or reference source files via `yot src`)",
        req.target.str());
  }
  const std::string key = req.key();
  std::vector<std::string> inner_chain = chain;
  inner_chain.push_back(key);
  if (std::find(chain.begin(), chain.end(), key) != chain.end()) {
    return make_error("dependency cycle: {}", join(inner_chain, " -> "));
  }
  if (mode == RequestMode::kInteractive) {
    return RequestBuild(*this, *parts_, std::move(inner_chain), req).run_interactive();
  }
  const ConfigMap& defaults = parts_->config.defaults;
  TRY(parts_->contexts.check(req, defaults));
  const std::string waiter = chain.empty() ? "" : chain.back();
  auto result = parts_->scheduler.run(waiter, key, [&] {
    parts_->event({BuildEvent::Kind::kRequestStarted, req});
    auto r = RequestBuild(*this, *parts_, std::move(inner_chain), req).build();
    parts_->event({.kind = BuildEvent::Kind::kRequestFinished,
                   .request = req,
                   .failed = !r.has_value(),
                   .cached = r && r->cached});
    return r;
  });
  // A request that joined the build of one with another context gets that
  // build's output, and one built after another context's shares its out
  // link: only when every value each read resolves alike in the other.
  if (result) TRY(parts_->contexts.add(req, *result, defaults));
  return result;
}

Staleness Engine::check_stale(const Request& req) {
  const RequestStore& store = parts_->store;
  RecordedState recorded = read_recorded_state(store, req);
  std::optional<ResolvedRecipe> recipe = resolve_recipe(req.target);
  // A build takes a deep-trace hit before it looks at the record's direct
  // inputs, and then writes nothing: a record left from a build of other
  // inputs (an edit undone) stands all the same.
  if (recipe && !recorded.stamp.empty()) {
    const EngineParts& p = *parts_;
    DeepCheck deep = check_deep_trace(
        recorded, req, recipe->do_file,
        {store, p.traces, parts_->inputs, p.build_stamp, p.config.defaults, p.portable_root()});
    if (deep.kind == DeepCheck::Kind::kHit) return Staleness{};
  }
  size_t next = 0;
  return decide_reuse(recorded, recipe ? recipe->do_file : "", parts_->inputs, req.config_ctx,
                      parts_->config.defaults,
                      [&] {
                        const Request& dep = recorded.info->targets.at(next++).request;
                        return DepOutcome{dep, store.read_stamp(dep)};
                      })
      .why;
}

Result<void> Engine::invalidate_request(const Request& req) {
  // Like any writer of a request's records, under its lock: another
  // process may be building it, or reading its records to reuse it.
  TRY_ASSIGN(RequestLock lock, parts_->store.lock(req));
  parts_->store.invalidate(req);
  return {};
}

void Engine::force(const Request& req, bool transitive) {
  parts_->forced.add_root(req.key(), transitive);
}

void Engine::clear_caches() {
  parts_->inputs.clear();
  recipes_.clear();
  parts_->scheduler.forget_failures();
  parts_->contexts.clear();
  parts_->forced.clear();
  {
    MutexLock lock(parts_->snapshot_mu);
    parts_->snapshot_attempted = false;
  }
  MutexLock lock(repo_mu_);
  for (auto& [key, entry] : repos_) entry.failure.reset();
}

Result<void> Engine::resolve_recipe_dirs() {
  for (RecipeDir& dir : parts_->config.recipe_dirs) {
    if (!dir.path.starts_with("@") && !dir.path.starts_with("//")) continue;
    auto t = parse_target(dir.path);
    if (!t) return wrap(t.error(), "bad recipe_dir {}", quote(dir.path));
    std::string resolved;
    if (t->name == "__pkg__") {
      auto root = repo_root(t->repo);
      if (!root) return wrap(root.error(), "recipe_dir {}", quote(dir.path));
      resolved = path::join(*root, t->pkg);
    } else {
      auto res = request({}, Request::make(*t, parts_->variant, {}));
      if (!res) return wrap(res.error(), "recipe_dir {}", quote(dir.path));
      resolved = res->out_dir;
    }
    dir.path = resolved;
    dir.root_only = true;
  }
  return {};
}

Result<BuildResult> Engine::fetch_repo(const std::string& key,
                                       const std::vector<std::string>& chain) {
  RepoEntry entry;
  {
    MutexLock lock(repo_mu_);
    auto it = repos_.find(key);
    if (it == repos_.end()) return make_error("unknown repo {}", quote(key));
    if (it->second.failure) return *it->second.failure;
    entry = it->second;
  }
  auto t = parse_target(entry.fetch_target);
  if (!t) {
    return wrap(t.error(), "repo {}: bad fetch target {}", quote(key), quote(entry.fetch_target));
  }
  t->repo = entry.fetch_repo;
  auto fetched = [&]() -> Result<std::pair<BuildResult, std::optional<Config>>> {
    auto res = request(chain, Request::make(std::move(*t), parts_->variant, {}));
    if (!res) return wrap(res.error(), "repo {}: fetch failed", quote(key));
    std::optional<Config> repo_config;
    std::string config_path = path::join(res->out_dir, ".yot.config");
    if (entry.root.empty() && path_exists(config_path)) {
      auto parsed = parse_config(config_path);
      if (!parsed) return wrap(parsed.error(), "repo {}: parse config", quote(key));
      repo_config = std::move(*parsed);
    }
    return std::pair{std::move(*res), std::move(repo_config)};
  }();
  MutexLock lock(repo_mu_);
  RepoEntry& stored = repos_[key];
  if (!fetched) {
    stored.failure = fetched.error();
    return fetched.error();
  }
  // The root and configuration are fixed by the first fetch; later ones
  // (watch passes) place new content at the same out link.
  if (stored.root.empty()) {
    stored.root = fetched->first.out_dir;
    stored.config = std::move(fetched->second);
  }
  return std::move(fetched->first);
}

Result<std::string> Engine::repo_root(const std::string& key) {
  if (key.empty()) return layout_.root;
  {
    MutexLock lock(repo_mu_);
    auto it = repos_.find(key);
    if (it == repos_.end()) return make_error("unknown repo {}", quote(key));
    if (it->second.failure) return *it->second.failure;
    if (!it->second.root.empty()) return it->second.root;
  }
  TRY(fetch_repo(key, {}));
  MutexLock lock(repo_mu_);
  return repos_[key].root;
}

Result<std::string> Engine::resolve_repo(const std::string& name, const std::string& parent) {
  if (parent.empty()) return name;
  std::string key = parent + "/" + name;
  MutexLock lock(repo_mu_);
  if (repos_.contains(key)) return key;
  auto p = repos_.find(parent);
  if (p == repos_.end()) return make_error("unknown parent repo {}", quote(parent));
  if (!p->second.config) return make_error("repo {} has no config loaded", quote(parent));
  auto named = p->second.config->repos.find(name);
  if (named == p->second.config->repos.end()) {
    return make_error("unknown repo {} (not in {}'s .yot.config)", quote(name), parent);
  }
  repos_[key] = RepoEntry{named->second, parent, "", std::nullopt, std::nullopt};
  return key;
}

std::optional<ResolvedRecipe> Engine::resolve_recipe(const Target& t) {
  std::string key = t.repo + '\0' + t.pkg + '\0' + t.name;
  if (auto hit = recipes_.get(key)) return *hit;
  auto root = repo_root(t.repo);
  if (!root) return std::nullopt;
  std::optional<ResolvedRecipe> found = resolver_->resolve(*root, t);
  recipes_.put(key, found);
  return found;
}

Result<std::vector<std::string>> Engine::recipe_search_paths(const Target& t) {
  TRY_ASSIGN(std::string root, repo_root(t.repo));
  return resolver_->search_paths(root, t);
}

Error Engine::no_recipe_error(const Target& t) {
  auto paths = recipe_search_paths(t);
  if (!paths || paths->empty()) return make_error("no recipe for {}", t.str());
  constexpr size_t kShown = 8;
  std::string text = fmt::format("no recipe for {}; searched:", t.str());
  for (size_t i = 0; i < paths->size() && i < kShown; ++i) text += "\n  " + (*paths)[i];
  if (paths->size() > kShown) {
    text += fmt::format("\n  ... and {} more (see `yot query recipe {}`)", paths->size() - kShown,
                        t.str());
  }
  return Error(std::move(text));
}

}  // namespace yot
