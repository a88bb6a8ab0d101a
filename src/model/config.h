// The project configuration read from ".yot.config" at the project root, the
// rules that pick a configuration key's value for a request, and the check
// that keeps configuration values out of the separator bytes the request
// encodings and the recipe protocol are built on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

// Configuration key -> value. Sorted byte-wise, which is the order every
// encoding of a configuration wants.
using ConfigMap = std::map<std::string, std::string>;

// A place where recipes are searched. A path read from the file is relative
// to each package directory; the engine marks an absolute directory it made
// from a label `root_only`, and such a directory is searched as it is.
struct RecipeDir {
  std::string path;
  bool root_only = false;
  bool operator==(const RecipeDir&) const = default;
};

// Bounds on the store that builds keep by themselves (`store_max_size`,
// `store_max_age`); unset, the store only grows.
struct StoreLimits {
  std::optional<uint64_t> max_size;             // bytes
  std::optional<std::chrono::seconds> max_age;  // since last use

  bool any() const { return max_size.has_value() || max_age.has_value(); }
  bool operator==(const StoreLimits&) const = default;
};

struct Config {
  std::vector<RecipeDir> recipe_dirs;
  std::string build_dir = ".yot";
  std::string out_dir = ".yot-out";
  std::vector<std::string> variant_keys = {"YOT_OS", "YOT_ARCH", "YOT_MODE"};
  std::map<std::string, std::string> repos;  // repository name -> fetch target label
  std::string cache_url;
  std::string cache_snapshot_key;
  // The environment variable holding the remote cache's bearer token: the
  // token itself never goes into this file, which is committed.
  std::string cache_token_env;
  // Certificate authorities for an https cache URL, relative to the root.
  std::string cache_ca_file;
  // Trace keys and snapshots name paths below the project root relative to
  // it, so checkouts at different paths share results.
  bool cache_portable_paths = false;
  ConfigMap defaults;  // from `config KEY=VAL` lines
  StoreLimits store_limits;
};

// The configuration of a project without a ".yot.config" file.
Config default_config();

// Reads a ".yot.config" file over the defaults. The first error ends
// parsing: an open or read error unchanged, otherwise "<path>:<line>: ...".
Result<Config> parse_config(const std::string& path);

// Refuses a value holding a newline, 0x1E or 0x1F, the bytes that separate
// fields in request encodings and protocol payloads.
Result<void> validate_value(std::string_view key, std::string_view value);

// The value of `key` for a request: the request's context (even an empty
// value), then a non-empty environment variable of that name, then the
// project's `config` defaults, then `fallback`.
std::string resolve_value(std::string_view key, std::string_view fallback, const ConfigMap& ctx,
                          const ConfigMap& defaults);

}  // namespace yot
