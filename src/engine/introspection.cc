// Introspection: answers about one request's recorded state (staleness and
// why, its dependency tree, who depends on it, what was recorded, the
// configuration it read, the variables it published) from the files its
// builds left below the build directory. Nothing here runs a recipe, takes
// a request lock or reaches the remote cache, and missing or unreadable
// state is an answer ("no prior build", a leaf, an empty list), never an
// error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "engine/engine.h"
#include "metadata/request_files.h"

namespace yot {
namespace {

// Calls visit(path) for every regular file named `name` below `dir`, depth
// first with the names of each directory in byte-wise order. Symbolic links
// are neither followed nor reported, and a directory that cannot be read is
// skipped: the `out` links of requests point into the tree cache, and a
// damaged corner of the build directory must not hide the rest.
void for_each_named_file(const std::string& dir, std::string_view name,
                         const std::function<void(const std::string&)>& visit) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      entries.push_back({std::string(n), true});
    } else if (type == DT_REG && n == name) {
      entries.push_back({std::string(n), false});
    }
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    std::string p = dir + "/" + e.name;
    if (e.is_dir) {
      for_each_named_file(p, name, visit);
    } else {
      visit(p);
    }
  }
}

}  // namespace

std::string Engine::check_stale(const Request& req) {
  if (read_stamp_for_request(base_dir_, req).value_or("").empty()) return "no prior build";
  auto info = read_build_info_file_for_request(base_dir_, req);
  if (!info) return "no build info";
  for (const SourceDep& s : info->sources) {
    auto h = hash_file_cached(s.path);
    if (!h) return "source missing: " + s.path;
    if (*h != s.hash) return "source changed: " + s.path;
  }
  for (const GlobDep& g : info->globs) {
    auto h = eval_glob_cached(g.pattern);
    if (!h) return "glob error: " + g.pattern;
    if (h->hash != g.hash) return "glob changed: " + g.pattern;
  }
  for (const ConfigDep& c : info->configs) {
    std::string now = resolve_value(c.key, c.default_value, req.config_ctx, config_.defaults);
    if (now != c.value) {
      return fmt::format("config changed: {} ({} -> {})", c.key, quote(c.value), quote(now));
    }
  }
  for (const TargetDep& dep : info->targets) {
    auto stamp = read_stamp_for_request(base_dir_, dep.request);
    if (!stamp) return "dep not built: " + dep.request.str();
    if (*stamp != dep.stamp) return "dep changed: " + dep.request.str();
  }
  if (!path_exists(req.out_dir(base_dir_))) return "output missing";
  return "";
}

DepNode Engine::deps_tree(const Request& req) {
  // The set only grows: a request met a second time anywhere (a shared
  // dependency as well as a true cycle) is shown once, then as a leaf.
  std::set<std::string> seen;
  std::function<DepNode(const Request&)> walk = [&](const Request& r) {
    DepNode node{r, {}, false, false};
    if (!seen.insert(r.key()).second) {
      node.cycle = true;
      return node;
    }
    if (auto info = read_build_info_file_for_request(base_dir_, r)) {
      for (const TargetDep& dep : info->targets) node.children.push_back(walk(dep.request));
    }
    return node;
  };
  DepNode root = walk(req);
  root.not_built = read_stamp_for_request(base_dir_, req).value_or("").empty();
  return root;
}

std::vector<Request> Engine::reverse_deps(const Request& req) {
  const std::string key = req.key();
  const std::string encoded = req.target.encode();
  std::vector<Request> out;
  std::set<std::string> found;
  for_each_named_file(variant_dir_, "buildinfo", [&](const std::string& file) {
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

RequestInfo Engine::request_info(const Request& req) {
  RequestInfo out;
  out.request = req;
  out.out_dir = req.out_dir(base_dir_);
  out.stamp = read_stamp_for_request(base_dir_, req).value_or("");
  if (auto info = read_build_info_file_for_request(base_dir_, req)) {
    out.build_info = std::move(*info);
  }
  return out;
}

std::optional<std::vector<ConfigEntry>> Engine::request_config(const Request& req) {
  auto info = read_build_info_file_for_request(base_dir_, req);
  if (!info) return std::nullopt;
  std::vector<ConfigEntry> out;
  for (const ConfigDep& c : info->configs) {
    out.push_back(
        ConfigEntry{c.key, c.value, c.default_value,
                    resolve_value(c.key, c.default_value, req.config_ctx, config_.defaults)});
  }
  return out;
}

Result<std::map<std::string, std::string>> Engine::read_request_vars(const Request& req) {
  return read_vars_file(req.out_dir(base_dir_));
}

Result<std::string> Engine::read_request_var(std::string_view key, const Request& req) {
  return read_var(req.out_dir(base_dir_), key);
}

}  // namespace yot
