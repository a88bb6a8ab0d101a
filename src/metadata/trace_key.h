// The two digests that summarise a request. The stamp is what a dependent
// sees of it: the output tree plus whatever the request forwards. The trace
// key is what went into it: the target, the program that builds it, the
// variant and every recorded input; the trace store maps trace keys to
// output trees so identical inputs reuse an earlier output.
//
// Both are BLAKE2b-256 hashes of a text built line by line, each line ended
// by "\n". Lists are hashed sorted by key so the order in which a recipe
// declared its inputs does not matter; the variant's pairs are hashed in
// the variant's own order. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "metadata/build_info.h"
#include "model/target.h"
#include "model/variant.h"

namespace yot {

// Every function below takes `portable_root`: when not empty (the
// project's `cache_portable_paths`), a path or pattern below that root is
// hashed in its portable form, so checkouts of one project at different
// paths compute the same stamps and keys; paths elsewhere (system headers)
// stay as they are. Empty: every path is hashed as recorded.

// What stands for the root in a portable path.
inline constexpr std::string_view kPortableRoot = "@root";

// "@root/<rel>" for a path below `root` ("@root" for the root itself), the
// path unchanged otherwise or when `root` is empty.
std::string portable_path(std::string_view path, std::string_view root);

// The tree hash itself when `info` forwards nothing; otherwise the hash of
// "out <tree hash>" followed by the forwarded sources, globs and targets.
std::string compute_stamp(std::string_view tree_hash, const BuildInfo& info,
                          std::string_view portable_root = {});

// The trace key over a target, its variant, the build stamp (the program's
// identity) and the recorded inputs. The lists are not reordered.
std::string compute_trace_key(const Target& target, const Variant& variant,
                              std::string_view build_stamp, std::span<const SourceDep> sources,
                              std::span<const GlobDep> globs, std::span<const ConfigDep> configs,
                              std::span<const TargetDep> targets,
                              std::string_view portable_root = {});

// The shallow trace key: the record's request and its direct inputs and
// target dependencies.
std::string trace_key_from_build_info(const BuildInfo& info, std::string_view build_stamp,
                                      std::string_view portable_root = {});

// The deep trace key: the request with the transitive inputs of `deep` and
// no target dependencies.
std::string trace_key_from_deep_build_info(const Request& request, const DeepBuildInfo& deep,
                                           std::string_view build_stamp,
                                           std::string_view portable_root = {});

}  // namespace yot
