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
  // The set only grows: a request met a second time anywhere (a shared
  // dependency as well as a true cycle) is shown once, then as a leaf.
  std::set<std::string> seen;
  std::function<DepNode(const Request&)> walk = [&](const Request& r) {
    DepNode node{r, {}, false, false};
    if (!seen.insert(r.key()).second) {
      node.cycle = true;
      return node;
    }
    if (auto info = store.read_build_info(r)) {
      for (const TargetDep& dep : info->targets) node.children.push_back(walk(dep.request));
    }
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
  for_each_named_file(engine.layout().variant_dir, "buildinfo", [&](const std::string& file) {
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
