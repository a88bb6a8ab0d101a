#include "engine/request_build.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/temp_name.h"
#include "base/thread.h"
#include "engine/engine.h"
#include "engine/recipe_session.h"
#include "engine/store_gc.h"
#include "metadata/trace_key.h"
#include "model/discovery.h"
#include "store/atomic_fs.h"

namespace yot {

// The engine as one running recipe sees it. It holds the run's job slot and
// lives as long as the recipe's session and anything it left running.
class EngineHost : public RecipeHost {
 public:
  // `verify_outputs`: the recipe is forced, so the outputs it is handed
  // are checked against their manifests first (see request()).
  EngineHost(Engine& engine, EngineParts& parts, const Request& req, bool verify_outputs)
      : engine_(engine),
        p_(parts),
        req_(req),
        verify_outputs_(verify_outputs),
        slot_(parts.slots) {}

  Result<GlobResult> eval_glob(const std::string& pattern) override {
    TRY_ASSIGN(InputCaches::GlobEval g, p_.inputs.eval_glob(pattern));
    return GlobResult{std::move(g.hash), std::move(g.paths)};
  }
  Result<std::string> hash_file(const std::string& path) override {
    return p_.inputs.hash_file(path);
  }
  Result<BuildResult> request(const Request& req, const std::vector<std::string>& chain,
                              RequestMode mode) override {
    // A submitted build may still run after its recipe has exited; counting
    // it keeps the engine alive until it ends.
    p_.background_started();
    auto r = engine_.request(chain, req, mode);
    if (verify_outputs_ && mode == RequestMode::kBuild && r && output_damaged(*r)) {
      // A forced recipe must not store what it would read from a damaged
      // output: the dependency is produced again first.
      p_.info(fmt::format("rebuild {}: output damaged", req.target.str()));
      p_.forced.force_again(req.key());
      r = engine_.request(chain, req, mode);
      if (r && output_damaged(*r)) {
        r = make_error("output of {} does not match its stored tree", req.target.str());
      }
    }
    p_.background_finished();
    return r;
  }
  Result<std::string> resolve_repo(const std::string& name, const std::string& parent) override {
    return engine_.resolve_repo(name, parent);
  }
  Result<std::string> target_root(const Target& t) override { return engine_.repo_root(t.repo); }
  void info(std::string_view message) override { p_.info(message); }
  const RequestStore& requests() override { return p_.store; }
  void begin_wait() override {
    p_.event({BuildEvent::Kind::kRecipeWaiting, req_});
    slot_.begin_wait();
  }
  void end_wait() override {
    slot_.end_wait();
    p_.event({BuildEvent::Kind::kRecipeResumed, req_});
  }
  void recipe_exited() override { slot_.release(); }

  // Takes the recipe's slot; blocks while every slot is in use.
  void acquire_slot() { slot_.acquire(); }

 private:
  // Whether the files of the result's tree differ from its manifest (one
  // status query per unchanged file, through the persistent hash cache).
  bool output_damaged(const BuildResult& r) {
    if (r.tree_hash.empty()) return false;
    auto damage = p_.cas.check_tree_dir(r.tree_hash, p_.stored_file_hasher());
    return !damage || !damage->none();
  }

  Engine& engine_;
  EngineParts& p_;
  const Request req_;  // the recipe's own request
  const bool verify_outputs_;
  RecipeSlot slot_;
};

// The requests of a recorded build's dependencies, all started at once. The
// reuse decision takes their stamps as they finish; the refresh step then
// takes them in recorded order, so each dependency is requested once per
// check. Shared with the threads that run the requests, which may outlive
// the RequestBuild when the decision needed only some of them.
class DepRequests {
 public:
  static std::shared_ptr<DepRequests> start(Engine& engine, EngineParts& parts,
                                            const std::vector<std::string>& chain,
                                            const std::vector<TargetDep>& deps) {
    auto d = std::make_shared<DepRequests>();
    d->deps_ = deps;
    {
      MutexLock lock(d->mu_);  // not shared yet; taken for the lock analysis
      d->results_.resize(deps.size());
      d->deep_.resize(deps.size());
    }
    for (size_t i = 0; i < deps.size(); ++i) {
      std::function<void()> task = [d, i, &engine, &parts, chain] {
        auto r = engine.request(chain, d->deps_[i].request);
        {
          MutexLock lock(d->mu_);
          d->results_[i] = r ? Result<std::string>(r->stamp) : Result<std::string>(r.error());
          if (r) d->deep_[i] = std::move(r->deep_info);
          d->finished_.push_back(i);
        }
        d->cv_.notify_all();
        parts.background_finished();
      };
      parts.background_started();
      if (!try_spawn_task(task)) task();  // no thread to spare: check inline
    }
    return d;
  }

  // The next dependency to finish that has not been handed out.
  DepOutcome next_finished() {
    MutexLock lock(mu_);
    while (finished_.empty()) cv_.wait(mu_);
    size_t i = finished_.front();
    finished_.pop_front();
    return DepOutcome{deps_[i].request, *results_[i]};
  }

  // Dependency i's stamp, waiting for it.
  Result<std::string> stamp(size_t i) {
    MutexLock lock(mu_);
    while (!results_[i].has_value()) cv_.wait(mu_);
    return *results_[i];
  }

  // The deep record of the result this build has for the dependency with
  // `key`, waiting for it; none when it failed or came without one.
  std::optional<DeepBuildInfo> deep_info(const std::string& key) {
    for (size_t i = 0; i < deps_.size(); ++i) {
      if (deps_[i].request.key() != key) continue;
      MutexLock lock(mu_);
      while (!results_[i].has_value()) cv_.wait(mu_);
      return deep_[i];
    }
    return std::nullopt;
  }

 private:
  std::vector<TargetDep> deps_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::optional<Result<std::string>>> results_ GUARDED_BY(mu_);  // by recorded index
  std::vector<std::optional<DeepBuildInfo>> deep_ GUARDED_BY(mu_);           // by recorded index
  std::deque<size_t> finished_ GUARDED_BY(mu_);                              // not handed out yet
};

namespace {

// The recorded hash of a source that changed while the recipe that read it
// ran: no file hashes to it, so the next build runs the recipe again.
constexpr std::string_view kChangedDuringRun = "changed";

// Appends a dependency unless one for the same request is there already.
void add_dep_once(std::vector<TargetDep>& deps, const TargetDep& dep) {
  const std::string key = dep.request.key();
  if (std::none_of(deps.begin(), deps.end(),
                   [&](const TargetDep& d) { return d.request.key() == key; })) {
    deps.push_back(dep);
  }
}

}  // namespace

RequestBuild::RequestBuild(Engine& engine, EngineParts& parts, std::vector<std::string> chain,
                           const Request& req)
    : engine_(engine),
      p_(parts),
      chain_(std::move(chain)),
      req_(req),
      start_(Clock::now()),
      out_(parts.store.out_dir(req)) {}

RequestBuild::~RequestBuild() = default;

BuildResult RequestBuild::result(std::string stamp, std::string reason) const {
  BuildResult r;
  r.request = req_;
  r.stamp = std::move(stamp);
  r.duration = Clock::now() - start_;
  r.reason = std::move(reason);
  return r;
}

BuildResult RequestBuild::result(std::string stamp, std::string reason,
                                 const BuildInfo& record) const {
  BuildResult r = result(std::move(stamp), std::move(reason));
  r.forwards = {record.forwarded_sources(), record.forwarded_targets()};
  return r;
}

Result<void> RequestBuild::take_lock() {
  std::optional<std::string> cycle;
  bool waited = false;
  auto lock = p_.store.lock(req_, [&]() -> Result<void> {
    waited = true;
    cycle = p_.lock_waits.begin_wait(chain_);
    if (cycle) return Error("cycle");
    return {};
  });
  if (waited) p_.lock_waits.end_wait(chain_);
  if (cycle) return make_error("dependency cycle: {}", *cycle);
  if (!lock) return wrap(lock.error(), "lock {}", req_.target.str());
  lock_ = std::move(*lock);
  return {};
}

Result<void> RequestBuild::request_repository() {
  TRY_ASSIGN(BuildResult fetched, engine_.fetch_repo(req_.target.repo, chain_));
  repo_dep_ = TargetDep{fetched.request, fetched.stamp, false};
  repo_deep_ = std::move(fetched.deep_info);
  return {};
}

Result<BuildResult> RequestBuild::build() {
  const Target& t = req_.target;
  // Before the recipe is looked for: a repository that cannot be fetched
  // is the failure to report, not the recipe that cannot be found in it.
  if (!t.repo.empty()) TRY(request_repository());
  recipe_ = engine_.resolve_recipe(t);
  if (!recipe_) return engine_.no_recipe_error(t);
  TRY(take_lock());
  // Building, placing the link or invalidating would destroy the other
  // request's state.
  if (p_.store.out_is_other_request_dir(req_)) {
    return make_error("output {}: {} is the request directory of {}", t.str(), out_,
                      p_.store.target_at(req_, out_));
  }

  if (p_.forced.take(req_.key(), chain_)) {
    forced_ = true;
    // The out link stays until the new result replaces it: a dependent in
    // another process that reads through it meanwhile sees a whole old
    // output, which its own check then finds changed.
    p_.store.forget_records(req_);
    p_.info(fmt::format("build {}: forced", t.str()));
    return build_with_recipe("forced");
  }

  // A deep-trace hit needs of the build info only its tree hash and
  // forwards; the dependency lines are parsed when it misses.
  constexpr BuildInfoPart kForDeepTrace = BuildInfoPart::kForwardedTargetsOnly;
  RecordedState recorded = read_recorded_state(p_.store, req_, kForDeepTrace);
  if (!recorded.info) {
    // No state here: a snapshot may hold what another machine recorded.
    // (Without a build info the deep restore cannot hold either.)
    engine_.ensure_snapshot_restored();
    recorded = read_recorded_state(p_.store, req_, kForDeepTrace);
  }
  if (!recorded.stamp.empty()) {
    if (auto hit = try_deep_restore(recorded)) return std::move(*hit);
    if (tree_lost_) {
      p_.info(fmt::format("build {}: cache miss", t.str()));
      return build_with_recipe("cache miss");
    }
  }
  if (recorded.info) {
    auto whole = p_.store.read_build_info(req_);
    recorded.info = whole ? std::optional<BuildInfo>(std::move(*whole)) : std::nullopt;
  }
  if (repo_dep_ && recorded.info) {
    // A record made without the repository dependency cannot tell whether
    // the repository changed since: an empty stamp never matches.
    add_dep_once(recorded.info->targets, TargetDep{repo_dep_->request, "", false});
  }

  ReuseDecision d = decide(recorded);
  switch (d.action) {
    case ReuseAction::kReuse:
      if (tree_intact(recorded.info->tree_hash)) {
        auto r = reuse(*recorded.info, recorded.info->tree_hash, recorded.stamp, "cache hit");
        if (r) p_.info(fmt::format("cache hit {}", t.str()));
        return r;
      }
      break;
    case ReuseAction::kRestoreOutput:
      if (StoreLock held = hold_store();
          OutputRestore restored = restore_output(recorded.info->tree_hash)) {
        auto r =
            reuse(*recorded.info, recorded.info->tree_hash, recorded.stamp,
                  restored.remote ? "remote hit (output restored)" : "cache hit (output restored)");
        if (r) {
          r->remote_hit = restored.remote;
          p_.info(fmt::format("{} {} (output restored)",
                              restored.remote ? "remote hit" : "cache hit", t.str()));
        }
        return r;
      }
      break;
    case ReuseAction::kRebuild:
      if (recorded.info && d.why.inputs_changed()) {
        // The output that stops being current was in use until now.
        mark_tree_used(p_.cas, recorded.out_tree);
        p_.store.invalidate(req_);
        std::string why = d.why.build_text();
        // The recorded inputs of a result that another recipe made say
        // nothing about this recipe's output: no trace of them may stand.
        std::optional<BuildInfo> fresh;
        if (d.why.kind != Staleness::Kind::kRecipeMoved)
          fresh = refreshed_build_info(*recorded.info);
        if (fresh) {
          if (auto hit = try_trace(std::move(*fresh), why)) {
            if (*hit && !(*hit)->remote_hit) p_.info(fmt::format("trace hit {}: {}", t.str(), why));
            return std::move(*hit);
          }
        }
        // Said only now: a trace hit rebuilds nothing.
        p_.info(fmt::format("rebuild {}: {}", t.str(), why));
      }
      break;
  }
  std::string reason = recorded.info ? "cache miss" : "no prior build";
  p_.info(fmt::format("build {}: {}", t.str(), reason));
  return build_with_recipe(reason);
}

ReuseDecision RequestBuild::decide(const RecordedState& recorded) {
  // Dependencies are requested first, concurrently, so they build while the
  // local checks run. Every one runs to completion even when a local check
  // decides first.
  if (!recorded.stamp.empty() && recorded.info) {
    deps_ = DepRequests::start(engine_, p_, chain_, recorded.info->targets);
  }
  return decide_reuse(recorded, recipe_->do_file, p_.inputs, req_.config_ctx, p_.config.defaults,
                      [this] { return deps_->next_finished(); });
}

void RequestBuild::mark_changed_during_run(std::vector<SourceDep>& sources,
                                           std::vector<SourceDep>& deep_sources,
                                           SourceDep& do_dep) {
  std::set<std::string> changed;
  auto check = [&](const SourceDep& s) {
    // Below the build directory only outputs of other requests live,
    // which their own records follow.
    if (p_.inputs.below_moving_dir(s.path)) return;
    struct stat st;
    if (::stat(s.path.c_str(), &st) != 0) return;  // gone: the next check sees it
    const timespec& c = st.st_ctim;
    const timespec& r = recipe_started_;
    if (c.tv_sec > r.tv_sec || (c.tv_sec == r.tv_sec && c.tv_nsec > r.tv_nsec)) {
      changed.insert(s.path);
    }
  };
  for (const SourceDep& s : sources) check(s);
  check(do_dep);
  if (changed.empty()) return;
  // The recipe may have read the file before or after the change, and the
  // hash taken when it was declared says nothing of which: the result is
  // kept for this build, but recorded so that it is built again.
  for (const std::string& path : changed) {
    p_.info(fmt::format("{}: {} changed while the recipe ran", req_.target.str(), path));
  }
  auto mark = [&](SourceDep& s) {
    if (changed.contains(s.path)) s.hash = kChangedDuringRun;
  };
  for (SourceDep& s : sources) mark(s);
  for (SourceDep& s : deep_sources) mark(s);
  mark(do_dep);
}

void RequestBuild::append_recipe_search(DeepBuildInfo& deep) {
  auto paths = engine_.recipe_search_paths(req_.target);
  if (!paths) return;
  std::set<std::string> dirs;
  for (const std::string& path : *paths) {
    if (path == recipe_->do_file) break;
    dirs.insert(path::dir(path));
  }
  // One pattern per directory, for every recipe file in it: a recipe
  // added there changes the record. Many targets share these (a pattern
  // recipe's targets search the same directories), so a deep check of
  // thousands of them evaluates a few patterns, where one pattern per
  // candidate would list each target's own name.
  for (const std::string& dir : dirs) {
    std::string pattern;
    for (char c : dir) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += "/*.do";
    if (auto g = p_.inputs.eval_glob(pattern)) deep.globs.push_back({pattern, g->hash, false});
  }
}

void RequestBuild::settle_linked_sources(const std::vector<SourceDep>& sources) {
  std::vector<TargetDep> owners;
  std::set<std::string> seen{req_.key()};
  for (const SourceDep& s : sources) {
    if (!p_.inputs.below_moving_dir(s.path)) continue;
    std::optional<Request> owner = p_.store.request_owning(s.path);
    if (owner && seen.insert(owner->key()).second) owners.push_back({std::move(*owner), "", false});
  }
  if (owners.empty()) return;
  // Their results are not needed here, only their having one: a failure
  // shows when the files are hashed.
  auto settled = DepRequests::start(engine_, p_, chain_, owners);
  for (size_t i = 0; i < owners.size(); ++i) (void)settled->stamp(i);
}

std::optional<BuildResult> RequestBuild::try_deep_restore(const RecordedState& recorded) {
  DeepCheck c = check_deep_trace(
      recorded, req_, recipe_->do_file,
      {p_.store, p_.traces, p_.inputs, p_.build_stamp, p_.config.defaults, p_.portable_root()},
      [&](const DeepBuildInfo& deep) { settle_linked_sources(deep.sources); });
  switch (c.kind) {
    case DeepCheck::Kind::kUnusable:
    case DeepCheck::Kind::kOther: return std::nullopt;
    case DeepCheck::Kind::kNoTrace: return try_remote_deep_trace(c.key, std::move(c.fresh));
    case DeepCheck::Kind::kHit: break;
  }
  if (!tree_intact(c.trace.tree_hash)) {
    tree_lost_ = true;
    return std::nullopt;
  }
  p_.info(fmt::format("deep trace hit {}", req_.target.str()));
  BuildResult r = result(c.trace.stamp, "deep trace hit", *recorded.info);
  r.cached = true;
  r.out_dir = out_;
  r.tree_hash = c.trace.tree_hash;
  DeepBuildInfo refreshed;
  static_cast<InputSet&>(refreshed) = std::move(c.fresh);
  r.deep_info = std::move(refreshed);
  return r;
}

std::optional<BuildResult> RequestBuild::try_remote_deep_trace(const std::string& key,
                                                               InputSet fresh) {
  if (!p_.remote) return std::nullopt;
  StoreLock held = hold_store();
  std::optional<RemoteCache::DeepTrace> trace = p_.remote->pull_deep_trace(key);
  if (!trace || !restore_output(trace->tree_hash)) return std::nullopt;
  BuildInfo info;
  static_cast<InputSet&>(info) = fresh;
  info.request = req_;
  DeepBuildInfo deep;
  static_cast<InputSet&>(deep) = std::move(fresh);
  auto stamp = commit_result(info, trace->tree_hash, deep);
  // A result that cannot be recorded is produced again by the recipe.
  if (!stamp) return std::nullopt;
  p_.info(fmt::format("remote hit {} (deep trace)", req_.target.str()));
  BuildResult r = result(std::move(*stamp), "remote hit (deep trace)", info);
  r.cached = true;
  r.remote_hit = true;
  r.out_dir = out_;
  r.tree_hash = trace->tree_hash;
  r.deep_info = std::move(deep);
  return r;
}

std::optional<Result<BuildResult>> RequestBuild::try_trace(BuildInfo fresh,
                                                           const std::string& why) {
  std::string key = trace_key_from_build_info(fresh, p_.build_stamp, p_.portable_root());
  StoreLock held = hold_store();
  if (std::optional<std::string> tree = p_.traces.read_trace(key)) {
    // A local trace whose tree cannot be placed may still be had remotely.
    if (restore_output(*tree)) return reuse(std::move(fresh), *tree, "", "trace hit (" + why + ")");
  }
  if (!p_.remote) return std::nullopt;
  std::optional<std::string> tree = p_.remote->pull_trace(key);
  if (!tree || !restore_output(*tree)) return std::nullopt;
  if (auto w = p_.traces.write_trace(key, *tree); !w) {
    p_.warn(fmt::format("trace {}: {}", req_.target.str(), w.error().message()));
  }
  p_.info(fmt::format("remote hit {} (trace)", req_.target.str()));
  auto r = reuse(std::move(fresh), *tree, "", "remote hit (trace)");
  if (r) r->remote_hit = true;
  return r;
}

std::optional<BuildInfo> RequestBuild::refreshed_build_info(const BuildInfo& info) {
  BuildInfo out;
  out.request = req_;
  // The staleness check has requested every dependency already; their
  // results are what requesting them again would give. They come first:
  // a source read through a dependency's out link is hashed only once
  // that dependency has its result.
  for (size_t i = 0; i < info.targets.size(); ++i) {
    auto stamp = deps_->stamp(i);
    if (!stamp) return std::nullopt;
    out.targets.push_back({info.targets[i].request, std::move(*stamp), info.targets[i].forward});
  }
  std::optional<InputSet> fresh =
      refresh_inputs(info, p_.inputs, req_.config_ctx, p_.config.defaults);
  if (!fresh) return std::nullopt;
  static_cast<InputSet&>(out) = std::move(*fresh);
  return out;
}

bool RequestBuild::tree_intact(const std::string& tree_hash) {
  FileHasher hasher = p_.stored_file_hasher();
  auto damage = p_.cas.check_tree_dir(tree_hash, hasher);
  if (damage && damage->none()) return true;
  auto put_back = [&] {
    return damage && p_.cas.repair_tree_dir(tree_hash, *damage, hasher).value_or(false);
  };
  bool restored = put_back();
  if (!restored && p_.remote && p_.remote->pull_tree(p_.cas, tree_hash)) {
    damage = p_.cas.check_tree_dir(tree_hash, hasher);
    restored = damage && (damage->none() || put_back());
  }
  p_.info(fmt::format("{} {}: output changed on disk", restored ? "restored" : "rebuild",
                      req_.target.str()));
  return restored;
}

RequestBuild::OutputRestore RequestBuild::restore_output(const std::string& tree_hash) {
  // A tree the cache holds may have been edited in place since it was
  // placed; one materialised now comes from the store as it is.
  if (is_hash(tree_hash) && path_exists(p_.cas.tree_cache_path(tree_hash)) &&
      !tree_intact(tree_hash)) {
    return {false, false};
  }
  auto place = [&] {
    auto dir = p_.cas.materialize_tree(tree_hash);
    return dir && link_output(tree_hash, *dir).has_value();
  };
  if (place()) return {true, false};
  if (p_.remote && p_.remote->pull_tree(p_.cas, tree_hash) && place()) return {true, true};
  return {false, false};
}

StoreLock RequestBuild::hold_store() const {
  return StoreLock::shared(p_.traces.dir()).value_or(StoreLock());
}

Result<void> RequestBuild::link_output(const std::string& tree_hash, const std::string& dir) {
  std::optional<std::string> before = linked_tree_hash(out_);
  TRY(place_tree_symlink(out_, dir));
  p_.store_grew = true;
  if (before && *before != tree_hash) mark_tree_used(p_.cas, *before);
  mark_tree_used(p_.cas, tree_hash);
  return {};
}

Result<BuildResult> RequestBuild::reuse(BuildInfo info, const std::string& tree_hash,
                                        std::string stamp, std::string reason) {
  DeepBuildInfo deep = reused_deep_info(info);
  TRY_ASSIGN(std::string committed, commit_result(info, tree_hash, deep));
  BuildResult r =
      result(stamp.empty() ? std::move(committed) : std::move(stamp), std::move(reason), info);
  r.cached = true;
  r.out_dir = out_;
  r.tree_hash = tree_hash;
  r.deep_info = std::move(deep);
  return r;
}

DeepBuildInfo RequestBuild::reused_deep_info(const BuildInfo& info) {
  DeepBuildInfo deep;
  deep.sources = info.sources;
  deep.globs = info.globs;
  deep.configs = info.configs;
  append_recipe_search(deep);
  // The dependencies' deep records are those of the results this build
  // has for them, the stamps `info` records. What the store holds now may
  // be another process's newer result, or gone: mixing it in would let
  // this tree stand for inputs it was not made from.
  std::vector<DeepBuildInfo> children;
  children.reserve(info.targets.size());
  for (const TargetDep& dep : info.targets) {
    std::optional<DeepBuildInfo> child = deps_ ? deps_->deep_info(dep.request.key()) : std::nullopt;
    children.push_back(
        child ? std::move(*child)
              : DeepBuildInfo::unknowable(path::dir(p_.store.out_dir(dep.request)), "unknown"));
  }
  if (!children.empty()) deep.union_with_all(children);
  return deep;
}

Result<std::string> RequestBuild::commit_result(BuildInfo& info, const std::string& tree_hash,
                                                const DeepBuildInfo& deep) {
  info.tree_hash = tree_hash;
  std::string stamp = compute_stamp(tree_hash, info, p_.portable_root());
  std::string key = compute_trace_key(req_.target, req_.variant, p_.build_stamp, deep.sources,
                                      deep.globs, deep.configs, {}, p_.portable_root());
  auto recorded = [&]() -> Result<void> {
    TRY(p_.store.write_stamp(req_, stamp));
    TRY(p_.store.write_build_info(req_, info));
    TRY(p_.store.write_deep_info(req_, deep));
    auto current = p_.traces.read_deep_trace(key);
    if (current && current->tree_hash == tree_hash && current->stamp == stamp) return {};
    return p_.traces.write_deep_trace(key, tree_hash, stamp);
  }();
  if (!recorded) {
    // A stamp without the build info it summarises would pass for a result.
    p_.store.invalidate(req_);
    return wrap(recorded.error(), "record {}", req_.target.str());
  }
  return stamp;
}

Result<BuildResult> RequestBuild::build_with_recipe(const std::string& reason) {
  for (int attempt = 1;; ++attempt) {
    const std::string stage = req_.stage_dir(p_.store.build_dir());
    const std::string scratch = req_.scratch_dir(p_.store.build_dir());
    clean_tmp_files(out_);
    TRY(p_.store.fresh_run_dirs(req_));

    auto run = run_recipe(stage, scratch, /*interactive=*/false);
    (void)remove_all(scratch);
    if (!run) {
      (void)remove_all(stage);
      return run.error();
    }
    if (!run->outcome.failure) {
      if (std::optional<MovedOutput> moved = moved_output(*run->session)) {
        // What the recipe made mixes two versions of that output; its
        // recorded stamp would vouch for the other one.
        (void)remove_all(stage);
        if (moved->other_context) {
          p_.store.invalidate(req_);
          return context_conflict(moved->dep, *moved->other_context);
        }
        if (attempt == 1) {
          p_.info(fmt::format("rebuild {}: dep changed: {}", req_.target.str(), moved->dep.key()));
          continue;
        }
        p_.store.invalidate(req_);
        return make_error("dependency {} changed while the recipe ran", moved->dep.str());
      }
    }
    return record_run(std::move(*run), stage, reason);
  }
}

std::optional<RequestBuild::MovedOutput> RequestBuild::moved_output(const RecipeSession& session) {
  for (const GivenOutput& given : session.given_outputs()) {
    if (linked_tree_hash(p_.store.out_dir(given.request)) == given.tree_hash) continue;
    MovedOutput moved{given.request, std::nullopt};
    // Rebuilt since for a context that needs another output?
    auto info = p_.store.read_build_info(given.request);
    auto deep = p_.store.read_deep_info(given.request);
    if (info && deep && info->request.config_ctx != given.request.config_ctx &&
        !holds_for_context(deep->configs, given.request.config_ctx, p_.config.defaults)) {
      moved.other_context = info->request;
    }
    return moved;
  }
  return std::nullopt;
}

Result<RequestBuild::RecipeRun> RequestBuild::run_recipe(const std::string& stage,
                                                         const std::string& scratch,
                                                         bool interactive) {
  // The slot comes before the runner opens the session's socket and the
  // capture files: a recipe waiting for its turn holds no descriptors
  // beyond its request lock.
  auto host = std::make_shared<EngineHost>(engine_, p_, req_, forced_);
  host->acquire_slot();
  std::optional<RecipeLog> log;
  if (!interactive) {
    auto started = p_.store.start_log(req_);
    if (!started) {
      host->recipe_exited();
      return wrap(started.error(), "recipe output {}", req_.target.str());
    }
    log.emplace(std::move(*started));
  }
  RecipeJob job{.recipe = *recipe_,
                .request = req_,
                .chain = chain_,
                .interactive = interactive,
                .stage = stage,
                .scratch = scratch,
                .out_final = interactive ? "" : out_,
                .target_root = engine_.repo_root(req_.target.repo).value_or(""),
                .stdout_file = interactive ? "" : captured_stdout_file(req_.target),
                .output_fd = log ? log->fd() : -1};
  auto session = RecipeSession::create(
      RecipeSessionOptions{
          req_, chain_, p_.build_stamp, p_.config.defaults, p_.cas, {stage, scratch}},
      host);
  if (!interactive) p_.event({BuildEvent::Kind::kRecipeStarted, req_});
  // A file written before this moment has an earlier status-change time,
  // whether the file system keeps coarse or fine times; one written after
  // it may still get a coarse time just before it, and is then taken as
  // read (a window of one clock tick at the recipe's start).
  ::clock_gettime(CLOCK_REALTIME, &recipe_started_);
  auto outcome = p_.runner->run(job, session);
  if (log) {
    // A log that cannot be kept still serves the failure report below.
    if (auto kept = log->keep(); !kept) {
      p_.warn(fmt::format("recipe output {}: {}", req_.target.str(), kept.error().message()));
    }
    p_.event({.kind = BuildEvent::Kind::kRecipeFinished,
              .request = req_,
              .failed = !outcome || outcome->failure.has_value(),
              .output_bytes = log->size(),
              .log_file = log->kept() ? log->path() : ""});
  }
  // The slot goes back after the finished event: a front end that counts
  // running recipes by events never sees more than the job limit.
  host->recipe_exited();
  if (!outcome) return outcome.error();
  return RecipeRun{std::move(*outcome), std::move(session), std::move(log)};
}

Result<BuildResult> RequestBuild::record_run(RecipeRun run, const std::string& stage,
                                             const std::string& reason) {
  const Target& t = req_.target;
  RecipeOutcome& outcome = run.outcome;
  if (outcome.failure) {
    (void)remove_all(stage);
    p_.store.invalidate(req_);
    if (p_.hooks.on_recipe_failure) {
      const bool kept = run.log && run.log->kept();
      p_.hooks.on_recipe_failure(RecipeFailure{t, recipe_->do_file, run.log ? run.log->fd() : -1,
                                               kept ? run.log->path() : ""});
    }
    return wrap(*outcome.failure, "recipe {} failed", recipe_->do_file);
  }
  BuildInfo info = run.session->build_info();
  if (repo_dep_) add_dep_once(info.targets, *repo_dep_);
  DeepBuildInfo deep = run.session->deep_build_info();
  if (repo_deep_) deep.union_with(*repo_deep_);
  SourceDep do_dep{recipe_->do_file, p_.inputs.hash_file(recipe_->do_file).value_or(""), false};
  mark_changed_during_run(info.sources, deep.sources, do_dep);
  if (run.session->skipped()) {
    (void)remove_all(stage);
    // A skipped result has no output, but what it read (and what its
    // dependencies read) still decides what its dependents get: its deep
    // record goes to them like any other, or a change below it would hide
    // behind their deep traces.
    deep.sources.push_back(do_dep);
    append_recipe_search(deep);
    p_.store.invalidate(req_);  // an earlier output (a forced build keeps it) is not this one
    auto recorded = [&]() -> Result<void> {
      TRY(p_.store.write_stamp(req_, "skip"));
      TRY(p_.store.write_build_info(req_, info));
      return p_.store.write_deep_info(req_, deep);
    }();
    if (!recorded) {
      p_.store.invalidate(req_);
      return wrap(recorded.error(), "record {}", t.str());
    }
    BuildResult r = result("skip", "skipped (" + reason + ")", info);
    r.deep_info = std::move(deep);
    return r;
  }

  // From the first blob stored to the records, the tree is this
  // request's alone.
  StoreLock held = hold_store();
  auto committed = p_.cas.commit_stage(stage, forced_, p_.stored_file_hasher());
  if (!committed) {
    p_.store.invalidate(req_);
    return wrap(committed.error(), "commit stage");
  }
  for (const std::string& file : committed->open_for_writing) {
    p_.warn(
        fmt::format("{}: output file {} was still open for writing after the recipe exited "
                    "(a process it left running?); stored as it was then",
                    t.str(), quote(file)));
  }
  if (auto linked = link_output(committed->tree_hash, committed->path); !linked) {
    p_.store.invalidate(req_);
    return wrap(linked.error(), "symlink output");
  }
  info.sources.push_back(do_dep);
  deep.sources.push_back(do_dep);
  append_recipe_search(deep);
  TRY_ASSIGN(std::string stamp, commit_result(info, committed->tree_hash, deep));
  // The shallow trace only speeds up a later build with these inputs.
  std::string key = trace_key_from_build_info(info, p_.build_stamp, p_.portable_root());
  if (auto w = p_.traces.write_trace(key, committed->tree_hash); !w) {
    p_.warn(fmt::format("trace {}: {}", t.str(), w.error().message()));
  }

  BuildResult r = result(std::move(stamp), reason, info);
  r.out_dir = out_;
  r.tree_hash = committed->tree_hash;
  r.deep_info = std::move(deep);
  return r;
}

Result<BuildResult> RequestBuild::run_interactive() {
  const Target& t = req_.target;
  if (!t.repo.empty()) TRY(engine_.repo_root(t.repo));
  recipe_ = engine_.resolve_recipe(t);
  if (!recipe_) return engine_.no_recipe_error(t);
  std::string stage = temp_template("run-out");
  if (::mkdtemp(stage.data()) == nullptr) {
    return wrap(os_error("mkdtemp", stage, errno), "mkdtemp stage");
  }
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { (void)remove_all(dir); }
  } remove_stage{stage};
  std::string scratch = temp_template("run-tmp");
  if (::mkdtemp(scratch.data()) == nullptr) {
    return wrap(os_error("mkdtemp", scratch, errno), "mkdtemp scratch");
  }
  RemoveDir remove_scratch{scratch};

  TRY_ASSIGN(RecipeRun run, run_recipe(stage, scratch, /*interactive=*/true));
  if (run.outcome.failure) return wrap(*run.outcome.failure, "recipe {} failed", recipe_->do_file);
  return result("run", "");
}

}  // namespace yot
