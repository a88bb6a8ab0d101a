// The request path: how one request becomes a result.
//
// Every build goes through Engine::request. It first refuses requests that
// cannot be built (`__pkg__` targets, cycles along the requester chain) and
// joins concurrent requests for the same key: the first caller builds and
// publishes a shared future, later callers wait on it and all receive the
// same result or error. The owner then resolves the recipe, takes the
// request's lock file (which serialises processes) and decides, in a fixed
// order, how to produce the result:
//
//   1. deep trace hit: the transitive inputs are unchanged and the tree the
//      deep trace names is already in place; nothing is written;
//   2. cache hit: the recorded build info is not stale (sources, globs and
//      configuration values are unchanged, and every recorded dependency,
//      requested again concurrently, still has its recorded stamp); the
//      output link is in place or is restored from the store;
//   3. trace hit: the inputs changed, but a shallow trace for the refreshed
//      inputs names a stored tree;
//   4. otherwise the recipe runs (recipe_run.cc).
//
// Failures inside the reuse attempts never fail the request: they fall
// through to the next step and finally to a rebuild.
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "engine/engine.h"
#include "metadata/request_files.h"
#include "metadata/trace_key.h"

namespace yot {

using Clock = std::chrono::steady_clock;

Result<BuildResult> Engine::request(const std::vector<std::string>& chain, const Request& req) {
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
  if (req.interactive) return request_inner(inner_chain, req);

  const std::string waiter = chain.empty() ? "" : chain.back();
  std::promise<Result<BuildResult>> promise;
  {
    std::unique_lock lock(mu_);
    auto it = inflight_.find(key);
    if (it != inflight_.end()) {
      BuildFuture fut = it->second;
      if (!waiter.empty()) {
        // Two members of one cycle requested independently reach each other
        // through the in-flight map rather than their own chains: refuse
        // instead of waiting forever.
        if (auto cycle = find_wait_cycle(key, waiter)) {
          return make_error("dependency cycle: {}", *cycle);
        }
        waits_for_.emplace(waiter, key);
      }
      lock.unlock();
      fut.wait();
      if (!waiter.empty()) {
        lock.lock();
        auto [b, e] = waits_for_.equal_range(waiter);
        for (auto w = b; w != e; ++w) {
          if (w->second == key) {
            waits_for_.erase(w);
            break;
          }
        }
      }
      return fut.get();
    }
    inflight_.emplace(key, promise.get_future().share());
    if (!waiter.empty()) waits_for_.emplace(waiter, key);
  }
  Result<BuildResult> result = request_inner(inner_chain, req);
  promise.set_value(result);
  std::lock_guard lock(mu_);
  inflight_.erase(key);
  if (!waiter.empty()) {
    auto [b, e] = waits_for_.equal_range(waiter);
    for (auto w = b; w != e; ++w) {
      if (w->second == key) {
        waits_for_.erase(w);
        break;
      }
    }
  }
  return result;
}

bool Engine::is_other_request_dir(const std::string& out) {
  // Our `out` is only ever a link, and a real directory there is normally
  // debris (a recipe that made its $YOT_OUT_FINAL) that may be replaced.
  // But labels nest: the request directory of //p/a:out is the `out` path
  // of //p:a, and a request directory is known by its lock file, which is
  // never removed.
  struct stat st;
  return is_real_dir(out) && ::lstat(path::join(out, "lock").c_str(), &st) == 0;
}

// A path of wait edges from `from` to `to`, written "to -> from -> ... ->
// to", or nullopt. Called with mu_ held.
std::optional<std::string> Engine::find_wait_cycle(const std::string& from, const std::string& to) {
  std::vector<std::string> path{from};
  std::vector<std::string> seen;
  std::function<bool(const std::string&)> dfs = [&](const std::string& k) {
    if (k == to) return true;
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return false;
    seen.push_back(k);
    auto [b, e] = waits_for_.equal_range(k);
    for (auto it = b; it != e; ++it) {
      path.push_back(it->second);
      if (dfs(it->second)) return true;
      path.pop_back();
    }
    return false;
  };
  if (!dfs(from)) return std::nullopt;
  path.insert(path.begin(), to);
  return join(path, " -> ");
}

Result<BuildResult> Engine::request_inner(const std::vector<std::string>& chain,
                                          const Request& req) {
  const auto start = Clock::now();
  const Target& t = req.target;
  std::optional<ResolvedRecipe> recipe = resolve_recipe_cached(t);
  if (!recipe) return no_recipe_error(t);
  if (req.interactive) return run_recipe(*recipe, chain, start, req);

  // Another process holds the lock: make sure it is not waiting, through
  // others perhaps, for a request of our own chain.
  std::optional<std::string> cycle;
  bool waited = false;
  auto lock = lock_request(base_dir_, req, [&]() -> Result<void> {
    waited = true;
    cycle = lock_waits_.begin_wait(chain);
    if (cycle) return Error("cycle");
    return {};
  });
  if (waited) lock_waits_.end_wait(chain);
  if (cycle) return make_error("dependency cycle: {}", *cycle);
  if (!lock) return wrap(lock.error(), "lock {}", t.str());

  const std::string out = req.out_dir(base_dir_);
  // Building, placing the link or invalidating would destroy the other
  // request's state.
  if (is_other_request_dir(out)) {
    return make_error("output {}: {} is another target's request directory", t.str(), out);
  }
  std::string stamp = read_stamp_for_request(base_dir_, req).value_or("");
  if (!stamp.empty()) {
    if (auto hit = try_deep_restore(*recipe, start, req)) return std::move(*hit);
  }
  std::optional<BuildInfo> info;
  if (auto read = read_build_info_file_for_request(base_dir_, req)) info = std::move(*read);

  auto reuse = [&](const BuildInfo& b, const std::string& tree_hash, std::string result_stamp,
                   std::string reason) {
    std::string committed = commit_result(b, tree_hash, std::nullopt, req);
    BuildResult r;
    r.request = req;
    r.stamp = result_stamp.empty() ? committed : std::move(result_stamp);
    r.cached = true;
    r.duration = Clock::now() - start;
    r.out_dir = out;
    DeepBuildInfo deep;
    if (read_deep_info_file_for_request(base_dir_, req, &deep)) r.deep_info = std::move(deep);
    r.reason = std::move(reason);
    return r;
  };

  if (info) {
    auto [stale, why] = check_staleness(*info, chain, req);
    // A recorded build names the .do file that produced it among its
    // sources. When another one resolves now (a more specific recipe was
    // added), the recorded inputs no longer describe how the target is
    // built: neither they nor traces of them may stand for it. Skipped
    // builds record no .do file and run again anyway.
    const bool recipe_moved =
        !info->tree_hash.empty() &&
        std::none_of(info->sources.begin(), info->sources.end(),
                     [&](const SourceDep& s) { return s.path == recipe->do_file; });
    if (recipe_moved && !stale) {
      stale = true;
      why = "source changed: " + recipe->do_file;
    }
    if (!stale) {
      if (path_exists(out)) return reuse(*info, info->tree_hash, stamp, "cache hit");
      if (!info->tree_hash.empty() && restore_output(info->tree_hash, out)) {
        return reuse(*info, info->tree_hash, stamp, "cache hit (output restored)");
      }
    } else {
      invalidate_request(req);
      report(fmt::format("rebuild {}: {}", t.str(), why));
      std::optional<BuildInfo> fresh;
      if (!recipe_moved) fresh = refreshed_build_info(*info, chain, req);
      if (fresh) {
        std::string key = trace_key_from_build_info(*fresh, build_stamp_);
        std::optional<std::string> tree = traces_.read_trace(key);
        if (tree && restore_output(*tree, out)) {
          return reuse(*fresh, *tree, "", "trace hit (" + why + ")");
        }
      }
    }
  }

  std::string reason = info ? "cache miss" : "no prior build";
  report(fmt::format("build {}: {}", t.str(), reason));
  return build_with_recipe(*recipe, chain, start, req, reason);
}

std::optional<BuildResult> Engine::try_deep_restore(const ResolvedRecipe& recipe,
                                                    Clock::time_point start, const Request& req) {
  DeepBuildInfo deep;
  if (!read_deep_info_file_for_request(base_dir_, req, &deep)) return std::nullopt;
  auto recorded = std::find_if(deep.sources.begin(), deep.sources.end(),
                               [&](const SourceDep& s) { return s.path == recipe.do_file; });
  if (recorded == deep.sources.end()) return std::nullopt;
  auto do_hash = hash_file_cached(recipe.do_file);
  if (!do_hash || *do_hash != recorded->hash) return std::nullopt;
  std::optional<InputSet> fresh = refresh_input_set(deep, req.config_ctx);
  if (!fresh) return std::nullopt;
  std::string key = compute_trace_key(req.target, req.variant, build_stamp_, fresh->sources,
                                      fresh->globs, fresh->configs, {});
  std::optional<DeepTrace> trace = traces_.read_deep_trace(key);
  if (!trace) return std::nullopt;
  auto stamp = read_stamp_for_request(base_dir_, req);
  if (!stamp || *stamp != trace->stamp) return std::nullopt;
  const std::string out = req.out_dir(base_dir_);
  if (!path_exists(out)) return std::nullopt;
  auto info = read_build_info_file_for_request(base_dir_, req);
  if (!info || info->tree_hash != trace->tree_hash) return std::nullopt;
  BuildResult r;
  r.request = req;
  r.stamp = trace->stamp;
  r.cached = true;
  r.duration = Clock::now() - start;
  r.out_dir = out;
  DeepBuildInfo refreshed;
  static_cast<InputSet&>(refreshed) = std::move(*fresh);
  r.deep_info = std::move(refreshed);
  r.reason = "deep trace hit";
  return r;
}

namespace {

// Outcomes of the concurrent dependency checks, delivered in completion
// order. Shared with the checking threads, which may outlive the check.
struct DepQueue {
  struct Outcome {
    std::string key;
    Result<std::string> stamp;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> outcomes;  // guarded by mu
};

}  // namespace

std::pair<bool, std::string> Engine::check_staleness(const BuildInfo& info,
                                                     const std::vector<std::string>& chain,
                                                     const Request& req) {
  // Dependencies are requested first, concurrently, so they build while the
  // local checks run. Every one runs to completion even when a local check
  // decides first; its outcome is then dropped.
  auto queue = std::make_shared<DepQueue>();
  for (const TargetDep& dep : info.targets) {
    auto check = [this, queue, chain, dep_req = dep.request] {
      auto r = request(chain, dep_req);
      DepQueue::Outcome o{dep_req.key(),
                          r ? Result<std::string>(r->stamp) : Result<std::string>(r.error())};
      {
        std::lock_guard lock(queue->mu);
        queue->outcomes.push_back(std::move(o));
      }
      queue->cv.notify_one();
      background_finished();
    };
    background_started();
    if (!spawn_detached_thread(check)) check();  // out of threads: check inline
  }
  for (const SourceDep& s : info.sources) {
    auto h = hash_file_cached(s.path);
    if (!h || *h != s.hash) return {true, "source changed: " + s.path};
  }
  for (const GlobDep& g : info.globs) {
    auto h = eval_glob_cached(g.pattern);
    if (!h || h->hash != g.hash) return {true, "glob changed: " + g.pattern};
  }
  for (const ConfigDep& c : info.configs) {
    if (resolve_value(c.key, c.default_value, req.config_ctx, config_.defaults) != c.value) {
      return {true, "config changed: " + c.key};
    }
  }
  std::map<std::string, std::string> recorded;
  for (const TargetDep& dep : info.targets) recorded.emplace(dep.request.key(), dep.stamp);
  for (size_t i = 0; i < info.targets.size(); ++i) {
    std::unique_lock lock(queue->mu);
    queue->cv.wait(lock, [&] { return !queue->outcomes.empty(); });
    DepQueue::Outcome o = std::move(queue->outcomes.front());
    queue->outcomes.pop_front();
    lock.unlock();
    if (!o.stamp)
      return {true, fmt::format("dep failed: {}: {}", o.key, o.stamp.error().message())};
    if (recorded[o.key] != *o.stamp) return {true, "dep changed: " + o.key};
  }
  return {false, ""};
}

std::optional<InputSet> Engine::refresh_input_set(const InputSet& in, const ConfigMap& ctx) {
  InputSet out;
  out.sources.reserve(in.sources.size());
  for (const SourceDep& s : in.sources) {
    auto h = hash_file_cached(s.path);
    if (!h) return std::nullopt;
    out.sources.push_back({s.path, std::move(*h), s.forward});
  }
  for (const GlobDep& g : in.globs) {
    auto h = eval_glob_cached(g.pattern);
    if (!h) return std::nullopt;
    out.globs.push_back({g.pattern, h->hash, g.forward});
  }
  for (const ConfigDep& c : in.configs) {
    out.configs.push_back(
        {c.key, c.default_value, resolve_value(c.key, c.default_value, ctx, config_.defaults)});
  }
  return out;
}

std::optional<BuildInfo> Engine::refreshed_build_info(const BuildInfo& info,
                                                      const std::vector<std::string>& chain,
                                                      const Request& req) {
  std::optional<InputSet> fresh = refresh_input_set(info, req.config_ctx);
  if (!fresh) return std::nullopt;
  BuildInfo out;
  static_cast<InputSet&>(out) = std::move(*fresh);
  out.request = req;
  for (const TargetDep& dep : info.targets) {
    auto r = request(chain, dep.request);
    if (!r) return std::nullopt;
    out.targets.push_back({dep.request, r->stamp, dep.forward});
  }
  return out;
}

bool Engine::restore_output(const std::string& tree_hash, const std::string& out) {
  auto dir = cas_.materialize_tree(tree_hash);
  if (!dir) return false;
  return place_tree_symlink(out, *dir).has_value();
}

}  // namespace yot
