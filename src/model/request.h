// Requests: a target built for one variant with the configuration values
// its requester passed down. The unit the engine builds, deduplicates,
// locks and records; this file fixes its encoding (as build-info files
// store it), its identity key and its directory below the build directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/config.h"
#include "model/target.h"
#include "model/variant.h"

namespace yot {

// How a request is served. Neither mode changes what a build produces, so
// the mode is not part of the request: an interactive run (`run`) executes
// the recipe once in temporary directories, attached to the terminal,
// without joining, locking or recording anything.
enum class RequestMode { kBuild, kInteractive };

struct Request {
  Target target;
  Variant variant;
  ConfigMap config_ctx;  // empty == absent; never holds a variant key

  // Entries of `config` named like a variant key override the variant; the
  // others form the configuration context.
  static Request make(Target target, const Variant& variant, const ConfigMap& config);
  // Reads an encoding made by encode(). Fails only where the target does;
  // `variant_keys` are the keys in force when the encoding was written.
  static Result<Request> parse(std::string_view encoded,
                               const std::vector<std::string>& variant_keys);

  // Target encoding, 0x1E, then the variant pairs and the context as
  // KEY=VAL sorted by key and joined by 0x1F.
  std::string encode() const;
  // Variant string, 0x1E, target encoding. The context is not part of it.
  std::string key() const;
  // Target display form, then " {K=V, ...}" when there is a context.
  std::string str() const;

  // <build_dir>/v/<variant>/[@repo/]<pkg>/<name key>, and the fixed files in it.
  std::string target_dir(std::string_view build_dir) const;
  std::string out_dir(std::string_view build_dir) const;
  std::string stamp_file(std::string_view build_dir) const;
  std::string build_info_file(std::string_view build_dir) const;
  std::string deep_info_file(std::string_view build_dir) const;
  std::string lock_file(std::string_view build_dir) const;
  // What the request's last recipe run printed (where not streamed live).
  std::string log_file(std::string_view build_dir) const;
  // Where a recipe run of the request writes its output ("out.stage") and
  // where it runs ("out.scratch"). Builds of one request never overlap
  // (its lock serialises them), so the names are fixed: paths that tools
  // write into what they make (a compiler's working directory) are the
  // same in every rebuild.
  std::string stage_dir(std::string_view build_dir) const;
  std::string scratch_dir(std::string_view build_dir) const;
};

// KEY=VAL entries sorted by key, joined by 0x1F; "" for an empty map.
std::string encode_config(const ConfigMap& config);
// The inverse: pieces split at 0x1F, each cut at its first "=" (no "=":
// the whole piece is the key); later keys win; "" gives an empty map.
ConfigMap decode_config(std::string_view text);

}  // namespace yot
