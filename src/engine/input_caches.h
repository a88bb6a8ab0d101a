// The engine's caches of what recipes read: the content hash of a file and
// the hash and matches of a glob pattern. Many requests share inputs, so a
// file is read and hashed once per engine however many staleness checks,
// deep restores and `src` declarations ask for it. Within one engine a
// source file edited while a build runs keeps its first hash until clear().
//
// Files below the build and output-link directories are another matter:
// requests' out links (and the repository roots among them) live there and
// move to new trees while the build runs, so a file read through one has
// other content once its request commits. Such a path is cached by where
// its links lead now, a directory of the content-addressed tree cache that
// never changes, so a hash taken before the link moved is never served for
// the content after it.
//
// Below the per-engine map lies the persistent cache of the build directory
// (store/stat_hash_cache.h), when set: a file the engine has not hashed yet
// is looked up there by its status before it is read, so an unchanged
// source costs a status query per engine instead of reading its bytes.
//
// Thread safety: every method may be called from any number of threads,
// except set_moving_dirs() and set_persistent(), which are for set-up. A miss is computed without
// holding a lock; two threads missing on one key both compute and the last
// store wins (the values are equal). Failures are never cached.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/concurrent_map.h"
#include "store/stat_hash_cache.h"

namespace yot {

class Glob;

class InputCaches {
 public:
  struct GlobEval {
    std::string hash;
    std::vector<std::string> paths;  // the matches, in the order evaluation returns them
  };

  // The directories whose content changes within a build (see above): the
  // build and output-link directories, each as the project's root is
  // written and as it resolves.
  void set_moving_dirs(const std::vector<std::string>& dirs);
  // Keeps file hashes across engines in `file` (see above).
  void set_persistent(const std::string& file);

  // The file's hash as an input: its content hash, or for a file with an
  // execute bit the hash of "x " and that hash (a copy keeps the bit, and a
  // recipe file without it cannot run, so it is part of what is read). 64
  // lowercase hexadecimal digits.
  Result<std::string> hash_file(const std::string& path);
  // The file's content hash (bytes only) as it is now, past the per-engine
  // map (for files that may have changed since this engine hashed them,
  // such as a stored output checked for damage); the persistent cache still
  // spares reading a file whose status is unchanged. `mode`, when given,
  // receives the file's mode bits.
  Result<std::string> hash_file_now(const std::string& path, mode_t* mode = nullptr);
  // The glob's hash: over "file <path relative to the base>\nhash <hash>\n"
  // for each match in order. The matches are named below the pattern's
  // base as written.
  Result<GlobEval> eval_glob(const std::string& pattern);
  // Forgets everything, so the next build sees the file system afresh
  // (the persistent cache stays: its entries are checked against the
  // file's status), and saves what the persistent cache learned.
  void clear();
  // Saves what the persistent cache learned; a failure loses only speed.
  void save();

  // Whether the path lies below the build or output-link directory, where
  // files change within a build.
  bool below_moving_dir(const std::string& path) const;

 private:
  // Evaluates g and names its matches below `shown_base` instead of g's base.
  Result<GlobEval> evaluate(const Glob& g, const std::string& shown_base);

  // The same as an input hash (see hash_file).
  Result<std::string> input_hash_uncached(const std::string& path);

  std::vector<std::string> moving_dirs_;       // fixed at set-up
  std::unique_ptr<StatHashCache> persistent_;  // fixed at set-up; may be absent
  ConcurrentMap<std::string, std::string> hashes_;
  ConcurrentMap<std::string, GlobEval> globs_;
};

}  // namespace yot
