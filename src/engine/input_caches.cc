#include "engine/input_caches.h"

#include "base/path.h"
#include "store/glob.h"
#include "store/hash.h"

namespace yot {

Result<std::string> InputCaches::hash_file(const std::string& path) {
  if (auto hit = hashes_.get(path)) return *hit;
  TRY_ASSIGN(std::string h, yot::hash_file(path));
  hashes_.put(path, h);
  return h;
}

Result<InputCaches::GlobEval> InputCaches::eval_glob(const std::string& pattern) {
  if (auto hit = globs_.get(pattern)) return *hit;
  Glob g = parse_glob(pattern);
  TRY_ASSIGN(std::vector<std::string> paths, g.eval());
  Hasher hasher;
  for (const std::string& p : paths) {
    std::string rel = path::rel(g.base(), p).value_or("");
    TRY_ASSIGN(std::string h, hash_file(p));
    hasher.update(fmt::format("file {}\nhash {}\n", rel, h));
  }
  GlobEval out{hasher.hex_final(), std::move(paths)};
  globs_.put(pattern, out);
  return out;
}

void InputCaches::clear() {
  hashes_.clear();
  globs_.clear();
}

}  // namespace yot
