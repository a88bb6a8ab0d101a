// The engine's caches of what recipes read: the content hash of a file and
// the hash and matches of a glob pattern. Many requests share inputs, so a
// file is read and hashed once per engine however many staleness checks,
// deep restores and `src` declarations ask for it. Within one engine a file
// edited while a build runs keeps its first hash until clear().
//
// Thread safety: every method may be called from any number of threads. A
// miss is computed without holding a lock; two threads missing on one key
// both compute and the last store wins (the values are equal). Failures are
// never cached.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/concurrent_map.h"

namespace yot {

class InputCaches {
 public:
  struct GlobEval {
    std::string hash;
    std::vector<std::string> paths;  // the matches, in the order evaluation returns them
  };

  // The file's content hash: 64 lowercase hexadecimal digits.
  Result<std::string> hash_file(const std::string& path);
  // The glob's hash: over "file <path relative to the base>\nhash <hash>\n"
  // for each match in order.
  Result<GlobEval> eval_glob(const std::string& pattern);
  // Forgets everything, so the next build sees the file system afresh.
  void clear();

 private:
  ConcurrentMap<std::string, std::string> hashes_;
  ConcurrentMap<std::string, GlobEval> globs_;
};

}  // namespace yot
