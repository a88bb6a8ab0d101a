// Introspection of recorded state: reads of the request store only.
#include "engine/introspection.h"

#include <functional>
#include <set>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/walk.h"

namespace yot {
namespace {

// Calls visit(path) for every regular file named `name` below `dir`, depth
// first with the names of each directory in byte-wise order. Symbolic links
// are neither followed nor reported, and a directory that cannot be read is
// skipped: the `out` links of requests point into the tree cache, and a
// damaged corner of the build directory must not hide the rest.
void for_each_named_file(const std::string& dir, std::string_view name,
                         const std::function<void(const std::string&)>& visit) {
  // An explicit stack of the directories being read: the build directory is
  // as deep as the project's packages, and nothing here may recurse per
  // level.
  struct Level {
    std::string dir;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](std::string d) {
    if (auto entries = read_dir_sorted(d, /*follow_link=*/false)) {
      stack.push_back(Level{std::move(d), std::move(*entries), 0});
    }
  };
  enter(dir);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = level.entries[level.next++];
    std::string p = level.dir + "/" + e.name;
    if (e.kind == EntryKind::kDir) {
      enter(std::move(p));  // `level` and `e` are not used after this
    } else if (e.kind == EntryKind::kFile && e.name == name) {
      visit(p);
    }
  }
}

}  // namespace

DepNode deps_tree(Engine& engine, const Request& req) {
  const RequestStore& store = engine.store();
  // `shown` only grows, so every subtree is printed once however often it
  // is needed; `ancestors` tells a recorded cycle from a shared dependency.
  std::set<std::string> shown;
  std::set<std::string> ancestors;
  std::function<DepNode(const Request&)> walk = [&](const Request& r) {
    DepNode node{r, {}, false, false, false};
    const std::string key = r.key();
    if (ancestors.contains(key)) {
      node.cycle = true;
      return node;
    }
    if (!shown.insert(key).second) {
      node.seen = true;
      return node;
    }
    ancestors.insert(key);
    if (auto info = store.read_build_info(r)) {
      for (const TargetDep& dep : info->targets) node.children.push_back(walk(dep.request));
    }
    ancestors.erase(key);
    return node;
  };
  DepNode root = walk(req);
  root.not_built = store.read_stamp(req).value_or("").empty();
  return root;
}

std::vector<Request> reverse_deps(Engine& engine, const Request& req) {
  const std::string key = req.key();
  const std::string encoded = req.target.encode();
  std::vector<Request> out;
  std::set<std::string> found;
  const std::string variants = path::join(engine.layout().base_dir, "v");
  for_each_named_file(variants, "buildinfo", [&](const std::string& file) {
    auto text = read_file(file);
    // Most build infos do not mention the target at all.
    if (!text || text->find(encoded) == std::string::npos) return;
    auto info = read_build_info(*text);
    if (!info) return;
    for (const TargetDep& dep : info->targets) {
      if (dep.request.key() != key) continue;
      if (found.insert(info->request.key()).second) out.push_back(info->request);
      return;
    }
  });
  return out;
}

std::vector<Request> built_in_other_variants(Engine& engine, const Request& req) {
  std::vector<Request> out;
  const std::string variants = path::join(engine.layout().base_dir, "v");
  auto dirs = read_dir_sorted(variants, /*follow_link=*/false);
  if (!dirs) return out;
  for (const DirEntry& d : *dirs) {
    if (d.kind != EntryKind::kDir || d.name == req.variant.str()) continue;
    // The directory name cannot be split into the variant's values (a value
    // may hold "-"); the build info records them.
    auto text =
        read_file(path::join(req.target.target_dir(path::join(variants, d.name)), "buildinfo"));
    if (!text) continue;
    auto info = read_build_info(*text, BuildInfoPart::kForwardedTargetsOnly);
    if (!info || info->request.target.encode() != req.target.encode()) continue;
    Request other{req.target, info->request.variant, req.config_ctx};
    if (other.variant.str() != d.name) continue;
    if (engine.store().read_stamp(other).value_or("").empty()) continue;
    out.push_back(std::move(other));
  }
  return out;
}

RequestInfo request_info(Engine& engine, const Request& req) {
  const RequestStore& store = engine.store();
  RequestInfo out;
  out.request = req;
  out.out_dir = store.out_dir(req);
  out.stamp = store.read_stamp(req).value_or("");
  if (auto info = store.read_build_info(req)) {
    out.build_info = std::move(*info);
  }
  return out;
}

std::optional<std::vector<ConfigEntry>> request_config(Engine& engine, const Request& req) {
  auto info = engine.store().read_build_info(req);
  if (!info) return std::nullopt;
  std::vector<ConfigEntry> out;
  for (const ConfigDep& c : info->configs) {
    out.push_back(ConfigEntry{
        c.key, c.value, c.default_value,
        resolve_value(c.key, c.default_value, req.config_ctx, engine.config().defaults)});
  }
  return out;
}

}  // namespace yot
