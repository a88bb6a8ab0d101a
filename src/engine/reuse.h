// The reuse decision: whether a request's recorded result still stands, and
// if not, why. The build (request_build.cc) and `yot query stale` ask the
// same function, so what the query reports is what the next build does.
//
// The checks run in a fixed order and the first difference decides: no
// stamp, no build info, then each recorded source, glob and configuration
// value in recorded order, then the recorded target dependencies in the
// order their current stamps become known, then whether the recipe that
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

// Whether a result that read the configuration values `configs` (its own
// and those of everything below it) holds for a request with context
// `ctx`: each value resolves the same under `ctx`. Requests that differ
// only in their contexts share one key, one in-flight build and one out
// link, so one may be handed the other's output.
bool holds_for_context(const std::vector<ConfigDep>& configs, const ConfigMap& ctx,
                       const ConfigMap& defaults);

// The error for two requests of one target whose contexts need different
// outputs where there is room for one.
Error context_conflict(const Request& a, const Request& b);

}  // namespace yot
