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

// The tree hash itself when `info` forwards nothing; otherwise the hash of
// "out <tree hash>" followed by the forwarded sources, globs and targets.
std::string compute_stamp(std::string_view tree_hash, const BuildInfo& info);

// The trace key over a target, its variant, the build stamp (the program's
// identity) and the recorded inputs. The lists are not reordered.
std::string compute_trace_key(const Target& target, const Variant& variant,
                              std::string_view build_stamp, std::span<const SourceDep> sources,
                              std::span<const GlobDep> globs, std::span<const ConfigDep> configs,
                              std::span<const TargetDep> targets);

// The shallow trace key: the record's request and its direct inputs and
// target dependencies.
std::string trace_key_from_build_info(const BuildInfo& info, std::string_view build_stamp);

// The deep trace key: the request with the transitive inputs of `deep` and
// no target dependencies.
std::string trace_key_from_deep_build_info(const Request& request, const DeepBuildInfo& deep,
                                           std::string_view build_stamp);

}  // namespace yot
