// The discovery walk and the naming rules of recipe files.
//
// The walk reads each directory once, by its full path, and closes it
// before descending, so deep trees cost no descriptors. It does not stop at
// a directory it cannot read: that part of the tree just contributes
// nothing, like a list recipe that fails.
#include "model/discovery.h"

#include <map>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "base/walk.h"

namespace yot {
namespace {

// Whether pkg and name form a target that reads back as itself: no byte or
// path element that the label checks refuse, no ':' inside the name, no
// argument separator.
bool is_valid_target(std::string_view pkg, std::string_view name) {
  std::string encoded = "//";
  encoded.append(pkg);
  encoded.push_back(':');
  encoded.append(name);
  auto t = parse_target(encoded);
  return t && t->repo.empty() && t->pkg == pkg && t->name == name && t->args.empty();
}

// The target a recipe file name yields, or "" for none.
std::string target_name_of(std::string_view n, bool include_tests) {
  if (n.ends_with(".list")) return "";
  if (n.ends_with(".test")) {
    if (!include_tests) return "";
    std::string_view base = n.substr(0, n.size() - 5);
    if (base == "default" || base == "list") return "";
    return std::string(base) + "~test";
  }
  if (n.ends_with(".run")) return "";
  if (n.starts_with("default")) return "";
  if (n == "list") return "";
  return std::string(n);
}

struct DirEntries {
  std::vector<std::string> dirs;
  std::vector<std::string> others;
};

// The sorted entries of a directory, split into directories and everything
// else (symbolic links are not followed). False when it cannot be read.
bool read_dir_entries(const std::string& path, DirEntries* out) {
  auto entries = read_dir_sorted(path, false);
  if (!entries) return false;
  for (DirEntry& e : *entries) {
    (e.kind == EntryKind::kDir ? out->dirs : out->others).push_back(std::move(e.name));
  }
  return true;
}

class Walk {
 public:
  Walk(std::string root, bool include_tests, const HasRecipeFn& has_recipe,
       const ListNamesFn& list_names, const std::vector<std::string>& skip_dirs)
      : root_(std::move(root)),
        include_tests_(include_tests),
        has_recipe_(has_recipe),
        list_names_(list_names),
        skip_(skip_dirs.begin(), skip_dirs.end()) {}

  bool skipped(const std::string& pkg) const {
    std::string_view last = pkg;
    if (size_t slash = last.rfind('/'); slash != std::string_view::npos) {
      last.remove_prefix(slash + 1);
    }
    return last == ".yot" || last == ".git" || skip_.contains(pkg);
  }

  void visit(const std::string& pkg) {
    // Nothing below a directory whose path cannot be a package can be a
    // target either.
    if (!is_valid_target(pkg, "x")) return;
    DirEntries entries;
    if (!read_dir_entries(pkg.empty() ? root_ : path::join(root_, pkg), &entries)) return;
    for (Target& t : targets_of_recipe_files(entries.others, pkg, include_tests_)) {
      add(std::move(t));
    }
    if (has_recipe_) {
      add_listed(pkg, "list");
      if (include_tests_) add_listed(pkg, "list~test");
    }
    for (const std::string& d : entries.dirs) {
      std::string sub = pkg.empty() ? d : pkg + "/" + d;
      if (!skipped(sub)) visit(sub);
    }
  }

  std::vector<Target> result() && {
    std::vector<Target> out;
    out.reserve(found_.size());
    for (auto& [key, t] : found_) out.push_back(std::move(t));
    return out;
  }

 private:
  void add(Target t) {
    std::string key = t.key();
    found_.try_emplace(std::move(key), std::move(t));
  }

  void add_listed(const std::string& pkg, const char* list_name) {
    Target list{"", pkg, list_name, {}};
    if (!has_recipe_(list)) return;
    if (!list_names_) return;
    for (std::string& name : list_names_(list)) {
      if (is_valid_target(pkg, name)) add(Target{"", pkg, std::move(name), {}});
    }
  }

  std::string root_;
  bool include_tests_;
  const HasRecipeFn& has_recipe_;
  const ListNamesFn& list_names_;
  std::set<std::string> skip_;
  std::map<std::string, Target> found_;  // by key: first one stays, sorted byte-wise
};

}  // namespace

bool is_wildcard(std::string_view word) { return word.ends_with("/...") || word == "..."; }

std::vector<Target> targets_of_recipe_files(const std::vector<std::string>& file_names,
                                            std::string_view pkg, bool include_tests) {
  std::vector<Target> out;
  for (std::string_view file : file_names) {
    if (!file.ends_with(".do")) continue;
    std::string name = target_name_of(file.substr(0, file.size() - 3), include_tests);
    if (name.empty() || !is_valid_target(pkg, name)) continue;
    out.push_back(Target{"", std::string(pkg), std::move(name), {}});
  }
  return out;
}

std::vector<Target> discover_package(std::string_view dir, std::string_view pkg,
                                     bool include_tests) {
  DirEntries entries;
  if (!read_dir_entries(std::string(dir), &entries)) return {};
  return targets_of_recipe_files(entries.others, pkg, include_tests);
}

std::vector<Target> discover_all(std::string_view root, std::string_view rel_dir,
                                 bool include_tests, const HasRecipeFn& has_recipe,
                                 const ListNamesFn& list_names,
                                 const std::vector<std::string>& skip_dirs) {
  // The start is taken below the root however it is written; one that
  // climbs out of it names no package.
  std::string start = path::clean(rel_dir);
  while (start.starts_with('/')) start.erase(0, 1);
  if (start.empty() || start == ".") start.clear();
  if (!start.empty() && !path::is_local(start)) return {};
  Walk walk(path::clean(root), include_tests, has_recipe, list_names, skip_dirs);
  if (!start.empty() && walk.skipped(start)) return {};
  walk.visit(start);
  return std::move(walk).result();
}

std::vector<std::string> parse_list_names(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string captured_stdout_file(const Target& t) { return t.base_name() == "list" ? "list" : ""; }

}  // namespace yot
