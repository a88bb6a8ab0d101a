#include "engine/reuse.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include "base/fs.h"
#include "base/quote.h"
#include "base/thread.h"
#include "metadata/trace_key.h"
#include "store/cas.h"

namespace yot {

bool Staleness::inputs_changed() const {
  switch (kind) {
    case Kind::kFresh:
    case Kind::kNoPriorBuild:
    case Kind::kNoBuildInfo:
    case Kind::kOutputMissing: return false;
    default: return true;
  }
}

std::string Staleness::build_text() const {
  switch (kind) {
    case Kind::kFresh: return "";
    case Kind::kNoPriorBuild:
    case Kind::kNoBuildInfo: return "no prior build";
    case Kind::kSourceMissing:
    case Kind::kSourceChanged:
    case Kind::kRecipeMoved: return "source changed: " + subject;
    case Kind::kGlobError:
    case Kind::kGlobChanged: return "glob changed: " + subject;
    case Kind::kConfigChanged: return "config changed: " + subject;
    case Kind::kDepFailed: return fmt::format("dep failed: {}: {}", dep.key(), detail);
    case Kind::kDepChanged: return "dep changed: " + dep.key();
    case Kind::kOutputMissing: return "output missing";
  }
  return "";
}

std::string Staleness::query_text() const {
  switch (kind) {
    case Kind::kFresh: return "";
    case Kind::kNoPriorBuild: return "no prior build";
    case Kind::kNoBuildInfo: return "no build info";
    case Kind::kSourceMissing: return "source missing: " + subject;
    case Kind::kSourceChanged:
    case Kind::kRecipeMoved: return "source changed: " + subject;
    case Kind::kGlobError: return "glob error: " + subject;
    case Kind::kGlobChanged: return "glob changed: " + subject;
    case Kind::kConfigChanged:
      return fmt::format("config changed: {} ({} -> {})", subject, quote(detail), quote(current));
    case Kind::kDepFailed: return "dep not built: " + dep.str();
    case Kind::kDepChanged: return "dep changed: " + dep.str();
    case Kind::kOutputMissing: return "output missing";
  }
  return "";
}

namespace {

// Sources checked on one thread before a second one helps.
constexpr size_t kSourcesPerPart = 256;

Staleness stale(Staleness::Kind kind, std::string subject) {
  Staleness s;
  s.kind = kind;
  s.subject = std::move(subject);
  return s;
}

Staleness check_inputs(const BuildInfo& info, const std::string& do_file, InputCaches& inputs,
                       const ConfigMap& ctx, const ConfigMap& defaults,
                       const NextDepOutcome& next_dep) {
  using Kind = Staleness::Kind;
  // A file read through a dependency's out link is checked once the
  // dependencies have their results: before, the link may still name the
  // tree that the dependency's check is about to replace.
  auto check_sources = [&](bool linked) -> std::optional<Staleness> {
    for (const SourceDep& s : info.sources) {
      if (inputs.below_moving_dir(s.path) != linked) continue;
      auto h = inputs.hash_file(s.path);
      if (!h) return stale(Kind::kSourceMissing, s.path);
      if (*h != s.hash) return stale(Kind::kSourceChanged, s.path);
    }
    return std::nullopt;
  };
  if (auto s = check_sources(false)) return *s;
  for (const GlobDep& g : info.globs) {
    auto h = inputs.eval_glob(g.pattern);
    if (!h) return stale(Kind::kGlobError, g.pattern);
    if (h->hash != g.hash) return stale(Kind::kGlobChanged, g.pattern);
  }
  for (const ConfigDep& c : info.configs) {
    std::string now = resolve_value(c.key, c.default_value, ctx, defaults);
    if (now != c.value) {
      Staleness s = stale(Kind::kConfigChanged, c.key);
      s.detail = c.value;
      s.current = std::move(now);
      return s;
    }
  }
  std::map<std::string, const TargetDep*> recorded;
  for (const TargetDep& dep : info.targets) recorded.emplace(dep.request.key(), &dep);
  for (size_t i = 0; i < info.targets.size(); ++i) {
    DepOutcome o = next_dep();
    Staleness s;
    s.dep = o.request;
    if (!o.stamp) {
      s.kind = Kind::kDepFailed;
      s.detail = o.stamp.error().message();
      return s;
    }
    auto it = recorded.find(o.request.key());
    if (it == recorded.end() || it->second->stamp != *o.stamp) {
      s.kind = Kind::kDepChanged;
      return s;
    }
  }
  if (auto s = check_sources(true)) return *s;
  // A recorded build names the .do file that produced it among its
  // sources. When another one resolves now (a more specific recipe was
  // added), the recorded inputs no longer describe how the target is built:
  // neither they nor traces of them may stand for it. Skipped builds record
  // no .do file and run again anyway.
  if (!do_file.empty() && !info.tree_hash.empty() &&
      std::none_of(info.sources.begin(), info.sources.end(),
                   [&](const SourceDep& s) { return s.path == do_file; })) {
    return stale(Kind::kRecipeMoved, do_file);
  }
  return Staleness{};
}

}  // namespace

RecordedState read_recorded_state(const RequestStore& store, const Request& req,
                                  BuildInfoPart part) {
  RecordedState recorded;
  recorded.stamp = store.read_stamp(req).value_or("");
  if (auto info = store.read_build_info(req, part)) recorded.info = std::move(*info);
  const std::string out = store.out_dir(req);
  recorded.out_exists = path_exists(out);
  if (recorded.out_exists) recorded.out_tree = linked_tree_hash(out).value_or("");
  return recorded;
}

ReuseDecision decide_reuse(const RecordedState& recorded, const std::string& do_file,
                           InputCaches& inputs, const ConfigMap& ctx, const ConfigMap& defaults,
                           const NextDepOutcome& next_dep) {
  using Kind = Staleness::Kind;
  ReuseDecision d;
  if (recorded.stamp.empty()) {
    d.why = stale(Kind::kNoPriorBuild, "");
    return d;
  }
  if (!recorded.info) {
    d.why = stale(Kind::kNoBuildInfo, "");
    return d;
  }
  d.why = check_inputs(*recorded.info, do_file, inputs, ctx, defaults, next_dep);
  if (!d.why.fresh()) return d;
  if (recorded.out_in_place()) {
    d.action = ReuseAction::kReuse;
    return d;
  }
  d.why = stale(Kind::kOutputMissing, "");
  // A skipped result records no tree: there is nothing to restore.
  if (!recorded.info->tree_hash.empty()) d.action = ReuseAction::kRestoreOutput;
  return d;
}

std::optional<InputSet> refresh_inputs(const InputSet& recorded, InputCaches& inputs,
                                       const ConfigMap& ctx, const ConfigMap& defaults) {
  InputSet out;
  out.sources.resize(recorded.sources.size());
  std::atomic<bool> unreadable{false};
  // A top target's record lists every source below it: checking thousands
  // of them is most of a large no-op build, and they check independently.
  for_each_part(recorded.sources.size(), kSourcesPerPart, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && !unreadable.load(std::memory_order_relaxed); ++i) {
      const SourceDep& s = recorded.sources[i];
      auto h = inputs.hash_file(s.path);
      if (!h) {
        unreadable = true;
        return;
      }
      out.sources[i] = {s.path, std::move(*h), s.forward};
    }
  });
  if (unreadable) return std::nullopt;
  for (const GlobDep& g : recorded.globs) {
    auto h = inputs.eval_glob(g.pattern);
    if (!h) return std::nullopt;
    out.globs.push_back({g.pattern, h->hash, g.forward});
  }
  for (const ConfigDep& c : recorded.configs) {
    out.configs.push_back(
        {c.key, c.default_value, resolve_value(c.key, c.default_value, ctx, defaults)});
  }
  return out;
}

DeepCheck check_deep_trace(const RecordedState& recorded, const Request& req,
                           const std::string& do_file, const DeepCheckContext& ctx,
                           const std::function<void(const DeepBuildInfo&)>& settle) {
  DeepCheck c;
  auto deep = ctx.store.read_deep_info(req);
  if (!deep) return c;
  auto do_dep = std::find_if(deep->sources.begin(), deep->sources.end(),
                             [&](const SourceDep& s) { return s.path == do_file; });
  if (do_dep == deep->sources.end()) return c;
  auto do_hash = ctx.inputs.hash_file(do_file);
  if (!do_hash || *do_hash != do_dep->hash) return c;
  if (settle) settle(*deep);
  std::optional<InputSet> fresh = refresh_inputs(*deep, ctx.inputs, req.config_ctx, ctx.defaults);
  if (!fresh) return c;
  c.key = compute_trace_key(req.target, req.variant, ctx.build_stamp, fresh->sources, fresh->globs,
                            fresh->configs, {}, ctx.portable_root);
  c.fresh = std::move(*fresh);
  std::optional<DeepTrace> trace = ctx.traces.read_deep_trace(c.key);
  if (!trace) {
    c.kind = DeepCheck::Kind::kNoTrace;
    return c;
  }
  c.trace = std::move(*trace);
  // The trace vouches for a stamp and a tree: both must be what is
  // recorded, and the output link must name that tree.
  bool hit = recorded.stamp == c.trace.stamp && recorded.info &&
             recorded.info->tree_hash == c.trace.tree_hash && recorded.out_in_place();
  c.kind = hit ? DeepCheck::Kind::kHit : DeepCheck::Kind::kOther;
  return c;
}

bool holds_for_context(const std::vector<ConfigDep>& configs, const ConfigMap& ctx,
                       const ConfigMap& defaults) {
  return std::all_of(configs.begin(), configs.end(), [&](const ConfigDep& c) {
    return resolve_value(c.key, c.default_value, ctx, defaults) == c.value;
  });
}

Error context_conflict(const Request& a, const Request& b) {
  // Named in a fixed order: which of the two came first is timing.
  std::string first = a.str();
  std::string second = b.str();
  if (second < first) std::swap(first, second);
  return make_error("configuration contexts conflict: {} and {} share one output", first, second);
}

}  // namespace yot
