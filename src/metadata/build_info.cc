// Build-info records: the merge of input sets and the two text formats.
#include "metadata/build_info.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/lines.h"
#include "base/separators.h"
#include "base/strings.h"

namespace yot {
namespace {

constexpr std::string_view kForwardSuffix = " forward";
// Ends the line of an entry that is not forwarded but whose own text ends
// in " forward" (or in this word): without it the entry would read back as
// a forwarded one without that ending.
constexpr std::string_view kPlainSuffix = " plain";

// Strips a trailing " forward" and reports whether it was there; else
// strips a trailing " plain".
bool parse_fwd(std::string_view* s) {
  if (s->ends_with(kForwardSuffix)) {
    s->remove_suffix(kForwardSuffix.size());
    return true;
  }
  if (s->ends_with(kPlainSuffix)) s->remove_suffix(kPlainSuffix.size());
  return false;
}

// Merges every list into `mine` with one sort: merging them one at a time
// re-sorted the growing list once per list, and a target over a hundred
// dependencies of a hundred inputs each sorted ten thousand entries a
// hundred times. Every entry of `mine` stays, even two with one key (a
// configuration value looked up with two defaults); of the other lists'
// entries, only the first of a key not in `mine` is added. The sort is
// stable over `mine` first and then the lists in order.
template <typename Dep, typename KeyOf>
void union_lists(std::vector<Dep>& mine, std::span<const std::vector<Dep>* const> more,
                 KeyOf key_of) {
  struct Entry {
    const Dep* dep;
    bool mine;
  };
  std::vector<Entry> all;
  size_t total = mine.size();
  for (const std::vector<Dep>* list : more) total += list->size();
  all.reserve(total);
  for (const Dep& d : mine) all.push_back({&d, true});
  for (const std::vector<Dep>* list : more) {
    for (const Dep& d : *list) all.push_back({&d, false});
  }
  std::stable_sort(all.begin(), all.end(),
                   [&](const Entry& a, const Entry& b) { return key_of(*a.dep) < key_of(*b.dep); });
  // `more` may hold `mine` itself: nothing is moved until the copy is made.
  std::vector<Dep> merged;
  merged.reserve(all.size());
  for (const Entry& e : all) {
    if (!e.mine && !merged.empty() && key_of(merged.back()) == key_of(*e.dep)) continue;
    merged.push_back(*e.dep);
  }
  mine = std::move(merged);
}

std::string_view source_key(const SourceDep& d) { return d.path; }
std::string_view glob_key(const GlobDep& d) { return d.pattern; }
std::string_view config_key(const ConfigDep& d) { return d.key; }

template <typename Dep>
std::vector<Dep> forwarded(const std::vector<Dep>& deps) {
  std::vector<Dep> out;
  for (const Dep& d : deps) {
    if (d.forward) out.push_back(d);
  }
  return out;
}

void append_line(std::string& out, std::string_view keyword, std::string_view first,
                 std::string_view last, bool forward) {
  out.append(keyword);
  out.push_back(' ');
  out.append(first);
  out.push_back(' ');
  out.append(last);
  if (forward) {
    out.append(kForwardSuffix);
  } else if (last.ends_with(kForwardSuffix) || last.ends_with(kPlainSuffix)) {
    out.append(kPlainSuffix);
  }
  out.push_back('\n');
}

void write_sources(std::string& out, const std::vector<SourceDep>& sources) {
  for (const SourceDep& s : sources) append_line(out, "src", s.hash, s.path, s.forward);
}

void write_globs(std::string& out, const std::vector<GlobDep>& globs) {
  for (const GlobDep& g : globs) append_line(out, "glob", g.hash, g.pattern, g.forward);
}

void write_configs(std::string& out, const std::vector<ConfigDep>& configs) {
  for (const ConfigDep& c : configs) {
    out.append("config ");
    out.append(c.key);
    out.push_back(' ');
    out.append(c.default_value);
    out.push_back(kUnitSep);
    out.append(c.value);
    out.push_back('\n');
  }
}

// Source, glob and config lines are shared by both formats.
bool read_input_line(std::string_view keyword, std::string_view rest, InputSet& in) {
  if (keyword == "src" || keyword == "glob") {
    auto [hash, name, found] = cut(rest, ' ');
    bool fwd = parse_fwd(&name);
    if (keyword == "src") {
      in.sources.push_back({std::string(name), std::string(hash), fwd});
    } else {
      in.globs.push_back({std::string(name), std::string(hash), fwd});
    }
    return true;
  }
  if (keyword == "config") {
    auto [key, both, has_def] = cut(rest, ' ');
    auto [def, value, has_value] = cut(both, kUnitSep);
    in.configs.push_back({std::string(key), std::string(def), std::string(value)});
    return true;
  }
  return false;
}

}  // namespace

void InputSet::union_with(const std::vector<SourceDep>& more_sources,
                          const std::vector<GlobDep>& more_globs,
                          const std::vector<ConfigDep>& more_configs) {
  const std::vector<SourceDep>* sources_list[] = {&more_sources};
  const std::vector<GlobDep>* globs_list[] = {&more_globs};
  const std::vector<ConfigDep>* configs_list[] = {&more_configs};
  union_lists<SourceDep>(sources, sources_list, source_key);
  union_lists<GlobDep>(globs, globs_list, glob_key);
  union_lists<ConfigDep>(configs, configs_list, config_key);
}

void InputSet::union_with(std::span<const InputSet* const> others) {
  std::vector<const std::vector<SourceDep>*> more_sources;
  std::vector<const std::vector<GlobDep>*> more_globs;
  std::vector<const std::vector<ConfigDep>*> more_configs;
  for (const InputSet* other : others) {
    more_sources.push_back(&other->sources);
    more_globs.push_back(&other->globs);
    more_configs.push_back(&other->configs);
  }
  union_lists<SourceDep>(sources, more_sources, source_key);
  union_lists<GlobDep>(globs, more_globs, glob_key);
  union_lists<ConfigDep>(configs, more_configs, config_key);
}

std::vector<SourceDep> BuildInfo::forwarded_sources() const { return forwarded(sources); }
std::vector<GlobDep> BuildInfo::forwarded_globs() const { return forwarded(globs); }
std::vector<TargetDep> BuildInfo::forwarded_targets() const { return forwarded(targets); }

void write_build_info(std::string& out, const BuildInfo& info) {
  const auto& pairs = info.request.variant.pairs();
  if (!pairs.empty()) {
    out.append("variant_keys");
    for (const auto& p : pairs) {
      out.push_back(' ');
      out.append(p.key);
    }
    out.push_back('\n');
  }
  out.append("request ");
  out.append(info.request.encode());
  out.push_back('\n');
  write_sources(out, info.sources);
  for (const TargetDep& t : info.targets) {
    append_line(out, "target", t.stamp, t.request.encode(), t.forward);
  }
  write_globs(out, info.globs);
  write_configs(out, info.configs);
  if (!info.tree_hash.empty()) {
    out.append("tree-hash ");
    out.append(info.tree_hash);
    out.push_back('\n');
  }
}

std::string replace_path_prefix(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == text.npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    // "src <hash> <path>" and "glob <hash> <pattern>": the path starts
    // after the second space.
    size_t at = line.find(' ', line.find(' ') + 1);
    bool input = line.starts_with("src ") || line.starts_with("glob ");
    if (input && at != line.npos && line.substr(at + 1).starts_with(from)) {
      std::string_view rest = line.substr(at + 1 + from.size());
      if (rest.empty() || rest.front() == '/' || rest.front() == ' ' || rest.front() == '\n') {
        out.append(line.substr(0, at + 1));
        out.append(to);
        out.append(rest);
        continue;
      }
    }
    out.append(line);
  }
  return out;
}

DeepBuildInfo DeepBuildInfo::unknowable(const std::string& dir, std::string_view why) {
  DeepBuildInfo deep;
  deep.sources.push_back(SourceDep{dir, std::string(why), false});
  return deep;
}

void write_deep_build_info(std::string& out, const DeepBuildInfo& deep) {
  write_sources(out, deep.sources);
  write_globs(out, deep.globs);
  write_configs(out, deep.configs);
}

Result<BuildInfo> read_build_info(std::string_view text, BuildInfoPart part) {
  BuildInfo info;
  std::vector<std::string> variant_keys;
  auto parse_request = [&](std::string_view encoded) -> Result<Request> {
    auto req = Request::parse(encoded, variant_keys);
    if (!req) return wrap(req.error(), "bad request in buildinfo");
    return std::move(*req);
  };
  TRY(for_each_line(text, [&](std::string_view line) -> Result<void> {
    auto [keyword, rest, found] = cut(line, ' ');
    if (!found) return {};
    if (read_input_line(keyword, rest, info)) return {};
    if (keyword == "variant_keys") {
      variant_keys = split_fields(rest);
    } else if (keyword == "request") {
      TRY_ASSIGN(info.request, parse_request(rest));
    } else if (keyword == "target") {
      auto [stamp, encoded, has_encoded] = cut(rest, ' ');
      bool fwd = parse_fwd(&encoded);
      if (!fwd && part == BuildInfoPart::kForwardedTargetsOnly) return {};
      TRY_ASSIGN(Request req, parse_request(encoded));
      info.targets.push_back({std::move(req), std::string(stamp), fwd});
    } else if (keyword == "tree-hash") {
      info.tree_hash = rest;
    }
    return {};
  }));
  return info;
}

Result<void> read_deep_build_info(std::string_view text, DeepBuildInfo* out) {
  *out = DeepBuildInfo{};
  return for_each_line(text, [&](std::string_view line) {
    auto [keyword, rest, found] = cut(line, ' ');
    if (found) read_input_line(keyword, rest, *out);
  });
}

}  // namespace yot
