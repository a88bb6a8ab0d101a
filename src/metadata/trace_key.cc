// Stamps and trace keys.
#include "metadata/trace_key.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "store/hash.h"

namespace yot {
namespace {

// Feeds one line: the words joined by single spaces, then "\n".
void line(Hasher& h, std::initializer_list<std::string_view> words) {
  bool first = true;
  for (std::string_view w : words) {
    if (!first) h.update(" ");
    h.update(w);
    first = false;
  }
  h.update("\n");
}

std::string_view key_of(const SourceDep& d) { return d.path; }
std::string_view key_of(const GlobDep& d) { return d.pattern; }
std::string_view key_of(const ConfigDep& d) { return d.key; }

// Pointers to the entries (all, or only the forwarded ones), sorted by key:
// the caller's lists stay as they are and no path is copied.
template <typename Dep>
std::vector<const Dep*> sorted(std::span<const Dep> deps, bool only_forwarded = false) {
  std::vector<const Dep*> out;
  out.reserve(deps.size());
  for (const Dep& d : deps) {
    if constexpr (requires { d.forward; }) {
      if (only_forwarded && !d.forward) continue;
    }
    out.push_back(&d);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Dep* a, const Dep* b) { return key_of(*a) < key_of(*b); });
  return out;
}

// Target dependencies sort by request key, which is computed, so each key is
// built once and kept beside its entry.
std::vector<std::pair<std::string, const TargetDep*>> sorted_targets(
    std::span<const TargetDep> targets, bool only_forwarded = false) {
  std::vector<std::pair<std::string, const TargetDep*>> out;
  out.reserve(targets.size());
  for (const TargetDep& t : targets) {
    if (!only_forwarded || t.forward) out.emplace_back(t.request.key(), &t);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::string compute_stamp(std::string_view tree_hash, const BuildInfo& info) {
  auto sources = sorted<SourceDep>(info.sources, true);
  auto globs = sorted<GlobDep>(info.globs, true);
  auto targets = sorted_targets(info.targets, true);
  if (sources.empty() && globs.empty() && targets.empty()) return std::string(tree_hash);

  Hasher h;
  line(h, {"out", tree_hash});
  for (const SourceDep* s : sources) line(h, {"forward-src", s->path, s->hash});
  for (const GlobDep* g : globs) line(h, {"forward-glob", g->pattern, g->hash});
  for (const auto& [key, t] : targets) line(h, {"forward", key, t->stamp});
  return h.hex_final();
}

std::string compute_trace_key(const Target& target, const Variant& variant,
                              std::string_view build_stamp, std::span<const SourceDep> sources,
                              std::span<const GlobDep> globs, std::span<const ConfigDep> configs,
                              std::span<const TargetDep> targets) {
  Hasher h;
  line(h, {"target", target.key()});
  line(h, {"yot", build_stamp});
  for (const Variant::Pair& p : variant.pairs()) line(h, {"variant", p.key, p.val});
  for (const SourceDep* s : sorted(sources)) line(h, {"src", s->path, s->hash});
  for (const GlobDep* g : sorted(globs)) line(h, {"glob", g->pattern, g->hash});
  // The default a recipe offered does not take part: only the value it got.
  for (const ConfigDep* c : sorted(configs)) line(h, {"config", c->key, c->value});
  for (const auto& [key, t] : sorted_targets(targets)) line(h, {"target", key, t->stamp});
  return h.hex_final();
}

std::string trace_key_from_build_info(const BuildInfo& info, std::string_view build_stamp) {
  return compute_trace_key(info.request.target, info.request.variant, build_stamp, info.sources,
                           info.globs, info.configs, info.targets);
}

std::string trace_key_from_deep_build_info(const Request& request, const DeepBuildInfo& deep,
                                           std::string_view build_stamp) {
  return compute_trace_key(request.target, request.variant, build_stamp, deep.sources, deep.globs,
                           deep.configs, {});
}

}  // namespace yot
