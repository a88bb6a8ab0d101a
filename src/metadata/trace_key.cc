// Stamps and trace keys.
#include "metadata/trace_key.h"

#include <algorithm>
#include <initializer_list>
#include <type_traits>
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

// An entry with the key it is hashed and sorted under: its path or pattern
// in portable form where asked (configuration keys are no paths).
template <typename Dep>
struct Keyed {
  std::string portable;  // empty: the key as recorded
  const Dep* dep;
  std::string_view key() const { return portable.empty() ? key_of(*dep) : portable; }
};

// The entries (all, or only the forwarded ones), sorted by key: the
// caller's lists stay as they are, and a path is copied only when its
// portable form differs.
template <typename Dep>
std::vector<Keyed<Dep>> sorted(std::span<const Dep> deps, bool only_forwarded = false,
                               std::string_view root = {}) {
  std::vector<Keyed<Dep>> out;
  out.reserve(deps.size());
  for (const Dep& d : deps) {
    if constexpr (requires { d.forward; }) {
      if (only_forwarded && !d.forward) continue;
    }
    Keyed<Dep> k{{}, &d};
    if constexpr (!std::is_same_v<Dep, ConfigDep>) {
      if (!root.empty()) {
        std::string p = portable_path(key_of(d), root);
        if (p != key_of(d)) k.portable = std::move(p);
      }
    }
    out.push_back(std::move(k));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Keyed<Dep>& a, const Keyed<Dep>& b) { return a.key() < b.key(); });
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

std::string portable_path(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return std::string(path);
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  return std::string(kPortableRoot) + std::string(rest);
}

std::string compute_stamp(std::string_view tree_hash, const BuildInfo& info,
                          std::string_view portable_root) {
  auto sources = sorted<SourceDep>(info.sources, true, portable_root);
  auto globs = sorted<GlobDep>(info.globs, true, portable_root);
  auto targets = sorted_targets(info.targets, true);
  if (sources.empty() && globs.empty() && targets.empty()) return std::string(tree_hash);

  Hasher h;
  line(h, {"out", tree_hash});
  for (const auto& s : sources) line(h, {"forward-src", s.key(), s.dep->hash});
  for (const auto& g : globs) line(h, {"forward-glob", g.key(), g.dep->hash});
  for (const auto& [key, t] : targets) line(h, {"forward", key, t->stamp});
  return h.hex_final();
}

std::string compute_trace_key(const Target& target, const Variant& variant,
                              std::string_view build_stamp, std::span<const SourceDep> sources,
                              std::span<const GlobDep> globs, std::span<const ConfigDep> configs,
                              std::span<const TargetDep> targets, std::string_view portable_root) {
  Hasher h;
  line(h, {"target", target.key()});
  line(h, {"yot", build_stamp});
  for (const Variant::Pair& p : variant.pairs()) line(h, {"variant", p.key, p.val});
  for (const auto& s : sorted(sources, false, portable_root)) {
    line(h, {"src", s.key(), s.dep->hash});
  }
  for (const auto& g : sorted(globs, false, portable_root)) {
    line(h, {"glob", g.key(), g.dep->hash});
  }
  // The default a recipe offered does not take part: only the value it got.
  for (const auto& c : sorted(configs)) line(h, {"config", c.dep->key, c.dep->value});
  for (const auto& [key, t] : sorted_targets(targets)) line(h, {"target", key, t->stamp});
  return h.hex_final();
}

std::string trace_key_from_build_info(const BuildInfo& info, std::string_view build_stamp,
                                      std::string_view portable_root) {
  return compute_trace_key(info.request.target, info.request.variant, build_stamp, info.sources,
                           info.globs, info.configs, info.targets, portable_root);
}

std::string trace_key_from_deep_build_info(const Request& request, const DeepBuildInfo& deep,
                                           std::string_view build_stamp,
                                           std::string_view portable_root) {
  return compute_trace_key(request.target, request.variant, build_stamp, deep.sources, deep.globs,
                           deep.configs, {}, portable_root);
}

}  // namespace yot
