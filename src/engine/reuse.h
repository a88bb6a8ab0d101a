// The reuse decision: whether a request's recorded result still stands, and
// if not, why. The build (request_build.cc) and `yot query stale` ask the
// same function, so what the query reports is what the next build does
// (both take a deep-trace hit, check_deep_trace, before it).
//
// The checks run in a fixed order and the first difference decides: no
// stamp, no build info, then each recorded source, glob and configuration
// value in recorded order, then the recorded target dependencies in the
// order their current stamps become known, then the sources read through
// out links (below the build directory, whose content is settled only
// once the dependencies have their results), then whether the recipe that
// resolves now is the one that built the result, and last whether the
// output link is in place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/input_caches.h"
#include "metadata/build_info.h"
#include "metadata/request_store.h"
#include "model/config.h"
#include "model/request.h"
#include "store/trace_store.h"

namespace yot {

// Why a recorded result cannot stand as it is.
struct Staleness {
  enum class Kind {
    kFresh,
    kNoPriorBuild,   // no stamp
    kNoBuildInfo,    // a stamp but no readable build info
    kSourceMissing,  // a recorded source cannot be hashed
    kSourceChanged,
    kGlobError,  // a recorded glob cannot be evaluated
    kGlobChanged,
    kConfigChanged,
    kDepFailed,  // a dependency's current stamp cannot be had
    kDepChanged,
    kRecipeMoved,    // another .do file resolves for the target now
    kOutputMissing,  // everything unchanged, but the output link is gone
  };
  Kind kind = Kind::kFresh;
  std::string subject;  // the path, pattern or key concerned; the new .do file
  Request dep;          // kDepFailed, kDepChanged: the dependency
  std::string detail;   // kDepFailed: the error's text; kConfigChanged: the recorded value
  std::string current;  // kConfigChanged: the value now

  bool fresh() const { return kind == Kind::kFresh; }
  // Whether the recorded inputs no longer describe the result, as opposed
  // to no result at all or one that stands but lacks its output link.
  bool inputs_changed() const;
  // What a build reports: "source changed: /p/a.c", "dep failed: <key>:
  // <error>"; empty when fresh.
  std::string build_text() const;
  // What `yot query stale` reports: "source missing: /p/a.c", "config
  // changed: CC (\"gcc\" -> \"clang\")", "dep not built: //lib:a"; empty
  // when fresh.
  std::string query_text() const;
};

enum class ReuseAction {
  kReuse,          // fresh and the output link is in place
  kRestoreOutput,  // fresh; the output link must be placed again from the recorded tree
  kRebuild,        // the recipe must produce it (unless a trace names a stored tree)
};

struct ReuseDecision {
  ReuseAction action = ReuseAction::kRebuild;
  Staleness why;
};

// What is recorded about a request.
struct RecordedState {
  std::string stamp;              // empty when missing or unreadable
  std::optional<BuildInfo> info;  // absent when missing or unreadable
  bool out_exists = false;        // the output link resolves
  std::string out_tree;           // the tree the output link names; empty when none

  // Whether the output link resolves to the recorded tree. A link that
  // names another tree (a snapshot's older record restored beside a newer
  // output, a record written by one process and a link by another) is no
  // output of this record.
  bool out_in_place() const { return out_exists && info && out_tree == info->tree_hash; }
};

// What the request store records about a request now; `part` says how
// much of the build info to parse.
RecordedState read_recorded_state(const RequestStore& store, const Request& req,
                                  BuildInfoPart part = BuildInfoPart::kAll);

// The current stamp of one recorded dependency.
struct DepOutcome {
  Request request;
  Result<std::string> stamp;
};

// Where the decision learns the current stamps of the recorded
// dependencies: called once per recorded dependency, in any order of
// dependencies (the build hands them over as their requests finish, the
// query in recorded order). Never called when the decision is made before
// the dependencies are reached.
using NextDepOutcome = std::function<DepOutcome()>;

// The decision for one request whose recipe resolves to `do_file` now
// (empty when none resolves: the recipe check is left out).
ReuseDecision decide_reuse(const RecordedState& recorded, const std::string& do_file,
                           InputCaches& inputs, const ConfigMap& ctx, const ConfigMap& defaults,
                           const NextDepOutcome& next_dep);

// The recorded input set with each source and glob hashed now and each
// configuration value resolved now, same order and flags; absent when a
// file or glob cannot be hashed.
std::optional<InputSet> refresh_inputs(const InputSet& recorded, InputCaches& inputs,
                                       const ConfigMap& ctx, const ConfigMap& defaults);

// What the deep trace says of a recorded result: whether the trace for the
// request's current transitive inputs names the recorded output, which
// then stands whatever its dependencies' records say.
struct DeepCheck {
  enum class Kind {
    kUnusable,  // no deep record, another recipe now, or an input that cannot be had
    kNoTrace,   // no local deep trace for the current inputs
    kOther,     // the trace names another result than the one recorded and in place
    kHit,
  };
  Kind kind = Kind::kUnusable;
  std::string key;  // the trace key of the current inputs (kNoTrace, kOther, kHit)
  InputSet fresh;   // the current inputs (kNoTrace, kOther, kHit)
  DeepTrace trace;  // kOther, kHit
};

// Where the deep check finds what it compares.
struct DeepCheckContext {
  const RequestStore& store;
  const TraceStore& traces;
  InputCaches& inputs;
  const std::string& build_stamp;
  const ConfigMap& defaults;
  std::string_view portable_root = {};  // see trace_key.h
};

// The deep check of a request whose recipe resolves to `do_file`. The
// deep record must name that .do file with its current hash. `settle`,
// when set, is called with the record before any input is hashed (the
// build uses it to bring files read through other requests' out links up
// to date first).
DeepCheck check_deep_trace(const RecordedState& recorded, const Request& req,
                           const std::string& do_file, const DeepCheckContext& ctx,
                           const std::function<void(const DeepBuildInfo&)>& settle = {});

// Whether a result that read the configuration values `configs` (its own
// and those of everything below it) holds for a request with context
// `ctx`: each value resolves the same under `ctx`. Requests that differ
// only in their contexts share one key, one in-flight build and one out
// link, so one may be handed the other's output.
bool holds_for_context(const std::vector<ConfigDep>& configs, const ConfigMap& ctx,
                       const ConfigMap& defaults);

// The error for two requests of one target whose contexts need different
// outputs where there is room for one; the two are named in sorted order.
Error context_conflict(const Request& a, const Request& b);

}  // namespace yot
