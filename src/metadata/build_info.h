// What is recorded about one request: the sources, globs and configuration
// values its recipe read, the targets it needed with their stamps, and the
// tree hash of its output. Also the transitive record (every input of the
// request and of everything below it) and the two line-oriented text forms
// stored in each request directory, "buildinfo" and "buildinfo-deep".
//
// Both formats put a keyword first and the one free-text field (a path, a
// pattern, a request encoding) last, so paths with spaces survive. Readers
// skip lines they do not recognise, which keeps old files readable.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/request.h"

namespace yot {

// A source file the recipe read.
struct SourceDep {
  std::string path;  // absolute, as the session recorded it
  std::string hash;  // content hash of the file
  bool forward = false;
  bool operator==(const SourceDep&) const = default;
};

// A glob pattern the recipe evaluated, with the hash of its match set.
struct GlobDep {
  std::string pattern;
  std::string hash;
  bool forward = false;
  bool operator==(const GlobDep&) const = default;
};

// A configuration key the recipe looked up. `default_value` is what the
// recipe offered as the fallback; `value` is what the key resolved to.
struct ConfigDep {
  std::string key;
  std::string default_value;
  std::string value;
  bool operator==(const ConfigDep&) const = default;
};

// A request the recipe needed, with that request's stamp at the time.
struct TargetDep {
  Request request;
  std::string stamp;
  bool forward = false;
};

struct InputSet {
  std::vector<SourceDep> sources;
  std::vector<GlobDep> globs;
  std::vector<ConfigDep> configs;

  // Merges the given lists into these, each list keyed by path, pattern or
  // key: an entry whose key is present already is dropped (ours stay even
  // if their hashes or values differ; of the others', the first given
  // stays), the others are added, and each list ends sorted byte-wise by
  // key.
  void union_with(const std::vector<SourceDep>& more_sources,
                  const std::vector<GlobDep>& more_globs,
                  const std::vector<ConfigDep>& more_configs);
  void union_with(const InputSet& other) { union_with(other.sources, other.globs, other.configs); }
  // All of `others` at once, in their order: one sort however many there
  // are.
  void union_with(std::span<const InputSet* const> others);
  template <typename Sets>
  void union_with_all(const Sets& others) {
    std::vector<const InputSet*> all;
    for (const InputSet& other : others) all.push_back(&other);
    union_with(all);
  }
};

// The record of one request: its own direct inputs (the embedded InputSet),
// the targets it needed, and the tree hash of its output (empty when there
// is no stored output).
struct BuildInfo : InputSet {
  Request request;
  std::vector<TargetDep> targets;
  std::string tree_hash;

  // The entries with `forward` set, in stored order.
  std::vector<SourceDep> forwarded_sources() const;
  std::vector<GlobDep> forwarded_globs() const;
  std::vector<TargetDep> forwarded_targets() const;
};

// The union of a request's own inputs and the deep inputs of everything it
// needed.
struct DeepBuildInfo : InputSet {
  // A record that stands for inputs nobody can name (a failed test, a
  // dependency whose deep record could not be had): it names `dir` with a
  // hash no file has, so no deep trace holds for it or for anything whose
  // record takes it in, and those are checked dependency by dependency.
  static DeepBuildInfo unknowable(const std::string& dir, std::string_view why);
};

// Append the buildinfo / buildinfo-deep text form of a record to `out`.
void write_build_info(std::string& out, const BuildInfo& info);
void write_deep_build_info(std::string& out, const DeepBuildInfo& deep);

// How much of a buildinfo text to parse: all of it, or all but the target
// dependencies that are not forwarded. Those lines are most of the work of
// reading an aggregate's record (each holds a request to parse), and a
// deep-trace hit needs only the tree hash and what the record forwards.
enum class BuildInfoPart { kAll, kForwardedTargetsOnly };

// Parses a buildinfo text. Fails with "bad request in buildinfo: <parse
// error>" when a request or a parsed target line does not parse, or with
// the line-too-long error; no record is returned then.
Result<BuildInfo> read_build_info(std::string_view text, BuildInfoPart part = BuildInfoPart::kAll);

// Parses a buildinfo-deep text into `*out` (reset first). Only a line over
// the length limit fails; `*out` then holds the lines read before it.
Result<void> read_deep_build_info(std::string_view text, DeepBuildInfo* out);

// The text of a build-info or deep build-info file with the paths and
// patterns of its source and glob lines that are `from` or lie below it
// starting with `to` instead; every other byte stays. How a snapshot
// carries paths from one checkout to another at a different place.
std::string replace_path_prefix(std::string_view text, std::string_view from, std::string_view to);

}  // namespace yot
