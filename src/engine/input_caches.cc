#include "engine/input_caches.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/path.h"
#include "store/glob.h"
#include "store/hash.h"

namespace yot {

void InputCaches::set_moving_dirs(const std::vector<std::string>& dirs) {
  moving_dirs_.clear();
  for (const std::string& d : dirs) moving_dirs_.push_back(path::clean(d));
}

void InputCaches::set_persistent(const std::string& file) {
  persistent_ = std::make_unique<StatHashCache>(file);
}

Result<std::string> InputCaches::hash_file_now(const std::string& path, mode_t* mode) {
  if (persistent_) return persistent_->hash_file(path, mode);
  TRY_ASSIGN(std::string hash, yot::hash_file(path));
  struct stat st;
  if (mode) *mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  return hash;
}

Result<std::string> InputCaches::input_hash_uncached(const std::string& path) {
  mode_t mode = 0;
  TRY_ASSIGN(std::string hash, hash_file_now(path, &mode));
  // What a recipe reads of a file is its bytes and whether it may run
  // (a copy keeps the bit; a recipe without it cannot start).
  if (is_executable(mode)) return hash_bytes("x " + hash);
  return hash;
}

bool InputCaches::below_moving_dir(const std::string& path) const {
  for (const std::string& d : moving_dirs_) {
    if (path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/') return true;
  }
  return false;
}

Result<std::string> InputCaches::hash_file(const std::string& path) {
  std::string key = path;
  if (below_moving_dir(path)) {
    auto real = real_path(path);
    // Unresolvable: hashing it fails with an error that names the path.
    if (!real) return yot::hash_file(path);
    key = std::move(*real);
  }
  if (auto hit = hashes_.get(key)) return *hit;
  TRY_ASSIGN(std::string h, input_hash_uncached(key));
  hashes_.put(key, h);
  return h;
}

Result<InputCaches::GlobEval> InputCaches::evaluate(const Glob& g, const std::string& shown_base) {
  TRY_ASSIGN(std::vector<std::string> paths, g.eval());
  Hasher hasher;
  for (std::string& p : paths) {
    std::string rel = path::rel(g.base(), p).value_or("");
    // A `**` pattern lists links without following them; one that leads
    // to a directory, or nowhere, has no content, so its text stands for
    // it, under its own keyword so that no file can take its place unseen.
    struct stat st;
    Result<std::string> link_text = Error("followed");
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) link_text = read_link(p);
    if (link_text) {
      hasher.update(fmt::format("link {}\nhash {}\n", rel, hash_bytes(*link_text)));
    } else {
      TRY_ASSIGN(std::string h, hash_file(p));
      hasher.update(fmt::format("file {}\nhash {}\n", rel, h));
    }
    if (shown_base != g.base()) p = path::join(shown_base, rel);
  }
  return GlobEval{hasher.hex_final(), std::move(paths)};
}

Result<InputCaches::GlobEval> InputCaches::eval_glob(const std::string& pattern) {
  Glob g = parse_glob(pattern);
  if (below_moving_dir(g.base())) {
    // Evaluated where the base's links lead now, and cached by that.
    auto real = real_path(g.base());
    if (!real || real->find_first_of("*?[\\") != std::string::npos) return evaluate(g, g.base());
    // The matches are named below the base as written, so that is part of
    // the key too.
    Glob resolved = parse_glob(path::join(*real, g.rest()));
    std::string key = resolved.pattern() + '\0' + g.base();
    if (auto hit = globs_.get(key)) return *hit;
    TRY_ASSIGN(GlobEval out, evaluate(resolved, g.base()));
    globs_.put(key, out);
    return out;
  }
  if (auto hit = globs_.get(pattern)) return *hit;
  TRY_ASSIGN(GlobEval out, evaluate(g, g.base()));
  globs_.put(pattern, out);
  return out;
}

void InputCaches::clear() {
  hashes_.clear();
  globs_.clear();
  save();
}

void InputCaches::save() {
  if (persistent_) (void)persistent_->save();
}

}  // namespace yot
