// Engine construction, repositories, recipe directories and the per-engine
// caches.
#include "engine/engine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "store/glob.h"
#include "store/hash.h"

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
  std::string tmpl = path::join(temp_dir(), "yot-bin-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  if (::symlink(program.c_str(), (tmpl + "/yot").c_str()) != 0) {
    (void)remove_all(tmpl);
    return "";
  }
  return tmpl;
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

Result<std::unique_ptr<Engine>> Engine::create(std::string root, Config config,
                                               std::string build_stamp) {
  raise_descriptor_limit();
  std::unique_ptr<Engine> e(new Engine());
  e->root_ = std::move(root);
  e->base_dir_ = path::join(e->root_, config.build_dir);
  e->store_dir_ = path::join(e->base_dir_, "store");
  e->cas_ = Cas(path::join(e->store_dir_, "cas"), path::join(e->base_dir_, "tree-cache"));
  e->traces_ = TraceStore(e->store_dir_);
  e->lock_waits_.set_dir(path::join(e->base_dir_, "waits"));
  // Failures surface later, in the operations that need the directories.
  (void)e->cas_.init();
  (void)e->traces_.init();
  e->program_ = running_program();
  if (build_stamp.empty()) {
    auto h = hash_file(e->program_);
    if (h) {
      build_stamp = *h;
    } else {
      build_stamp =
          fmt::format("unknown-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    }
  }
  e->build_stamp_ = std::move(build_stamp);
  for (const auto& [name, label] : config.repos) {
    e->repos_[name] = RepoEntry{label, "", "", std::nullopt};
  }
  e->bin_dir_ = make_bin_dir(e->program_);
  e->variant_ = Variant::compute(config.variant_keys);
  e->variant_dir_ = e->variant_.dir(e->base_dir_);
  e->config_ = std::move(config);
  e->resolver_ = std::make_unique<Resolver>(e->config_.recipe_dirs);
  if (auto r = e->resolve_recipe_dirs(); !r) {
    e->close();
    return r.error();
  }
  e->resolver_ = std::make_unique<Resolver>(e->config_.recipe_dirs);
  return e;
}

Engine::~Engine() { close(); }

void Engine::close() {
  {
    std::unique_lock lock(background_mu_);
    background_idle_.wait(lock, [&] { return background_ == 0; });
    if (closed_) return;
    closed_ = true;
  }
  if (!bin_dir_.empty()) (void)remove_all(bin_dir_);
}

void Engine::background_started() {
  std::lock_guard lock(background_mu_);
  ++background_;
}

void Engine::background_finished() {
  std::lock_guard lock(background_mu_);
  if (--background_ == 0) background_idle_.notify_all();
}

Result<void> Engine::resolve_recipe_dirs() {
  for (RecipeDir& dir : config_.recipe_dirs) {
    if (!dir.path.starts_with("@") && !dir.path.starts_with("//")) continue;
    auto t = parse_target(dir.path);
    if (!t) return wrap(t.error(), "bad recipe_dir {}", quote(dir.path));
    std::string resolved;
    if (t->name == "__pkg__") {
      auto root = repo_root(t->repo);
      if (!root) return wrap(root.error(), "recipe_dir {}", quote(dir.path));
      resolved = path::join(*root, t->pkg);
    } else {
      auto res = request({}, Request::make(*t, variant_, {}));
      if (!res) return wrap(res.error(), "recipe_dir {}", quote(dir.path));
      resolved = res->out_dir;
    }
    dir.path = resolved;
    dir.root_only = true;
  }
  return {};
}

Result<std::string> Engine::repo_root(const std::string& key) {
  if (key.empty()) return root_;
  RepoEntry entry;
  {
    std::lock_guard lock(repo_mu_);
    auto it = repos_.find(key);
    if (it == repos_.end()) return make_error("unknown repo {}", quote(key));
    if (!it->second.root.empty()) return it->second.root;
    entry = it->second;
  }
  auto t = parse_target(entry.fetch_target);
  if (!t) {
    return wrap(t.error(), "repo {}: bad fetch target {}", quote(key), quote(entry.fetch_target));
  }
  t->repo = entry.fetch_repo;
  auto res = request({}, Request::make(*t, variant_, {}));
  if (!res) return wrap(res.error(), "repo {}: fetch failed", quote(key));
  std::optional<Config> repo_config;
  std::string config_path = path::join(res->out_dir, ".yot.config");
  if (path_exists(config_path)) {
    auto parsed = parse_config(config_path);
    if (!parsed) return wrap(parsed.error(), "repo {}: parse config", quote(key));
    repo_config = std::move(*parsed);
  }
  std::lock_guard lock(repo_mu_);
  RepoEntry& stored = repos_[key];
  stored.root = res->out_dir;
  stored.config = std::move(repo_config);
  return stored.root;
}

Result<std::string> Engine::resolve_repo(const std::string& name, const std::string& parent) {
  if (parent.empty()) return name;
  std::string key = parent + "/" + name;
  std::lock_guard lock(repo_mu_);
  if (repos_.contains(key)) return key;
  auto p = repos_.find(parent);
  if (p == repos_.end()) return make_error("unknown parent repo {}", quote(parent));
  if (!p->second.config) return make_error("repo {} has no config loaded", quote(parent));
  auto named = p->second.config->repos.find(name);
  if (named == p->second.config->repos.end()) {
    return make_error("unknown repo {} (not in {}'s .yot.config)", quote(name), parent);
  }
  repos_[key] = RepoEntry{named->second, parent, "", std::nullopt};
  return key;
}

Result<std::string> Engine::hash_file_cached(const std::string& path) {
  if (auto hit = hash_cache_.get(path)) return *hit;
  TRY_ASSIGN(std::string h, hash_file(path));
  hash_cache_.put(path, h);
  return h;
}

Result<Engine::GlobEval> Engine::eval_glob_cached(const std::string& pattern) {
  if (auto hit = glob_cache_.get(pattern)) return *hit;
  Glob g = parse_glob(pattern);
  TRY_ASSIGN(std::vector<std::string> paths, g.eval());
  Hasher hasher;
  for (const std::string& p : paths) {
    std::string rel = path::rel(g.base(), p).value_or("");
    TRY_ASSIGN(std::string h, hash_file_cached(p));
    hasher.update(fmt::format("file {}\nhash {}\n", rel, h));
  }
  GlobEval out{hasher.hex_final(), std::move(paths)};
  glob_cache_.put(pattern, out);
  return out;
}

std::optional<ResolvedRecipe> Engine::resolve_recipe_cached(const Target& t) {
  std::string key = t.repo + '\0' + t.pkg + '\0' + t.name;
  if (auto hit = recipe_cache_.get(key)) return *hit;
  auto root = repo_root(t.repo);
  if (!root) return std::nullopt;
  std::optional<ResolvedRecipe> found = resolver_->resolve(*root, t);
  recipe_cache_.put(key, found);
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

void Engine::clear_caches() {
  hash_cache_.clear();
  glob_cache_.clear();
  recipe_cache_.clear();
}

}  // namespace yot
