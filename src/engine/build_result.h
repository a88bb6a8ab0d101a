// What building one request yields, and the hooks through which the engine
// tells the front end what happens.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metadata/build_info.h"
#include "model/request.h"
#include "model/target.h"
#include "net/transfer_meter.h"

namespace yot {

struct BuildResult {
  Request request;
  std::string stamp;  // the request's stamp, "skip" or "run"
  bool cached = false;
  bool remote_hit = false;
  std::chrono::nanoseconds duration{0};
  std::string out_dir;  // the request's out link; empty for skipped and interactive runs
  // The stored tree out_dir linked to when this result was made: another
  // process may point the link elsewhere while a dependent reads it.
  std::string tree_hash;
  std::optional<DeepBuildInfo> deep_info;
  // What the request's build info forwards to those who need it (its
  // entries marked forward), from the record the result was made or read
  // with; absent when the request had none at hand (then the file tells).
  struct Forwards {
    std::vector<SourceDep> sources;
    std::vector<TargetDep> targets;
  };
  std::optional<Forwards> forwards;
  std::string reason;  // why this result was chosen ("cache hit", "no prior build", ...)
};

// A recipe process that failed, with what it printed where that was
// captured rather than streamed live.
struct RecipeFailure {
  Target target;
  std::string do_file;
  // The captured output: a descriptor open for reading (at any offset, with
  // pread), valid only during the hook's call; -1 when nothing was captured.
  // Read it as a stream: a recipe may print more than fits in memory.
  int output_fd = -1;
  // Where the whole output is kept after the build; empty when it is not.
  std::string log_file;
};

// What happens to requests while a build runs, for a live view of its
// progress. Each request key is handled by one thread at a time, and its
// events come in this order: started; then, if its recipe runs, recipe
// started, any number of waits, and recipe finished; then finished. Waits
// come in pairs (waiting, resumed) from the threads of the recipe's
// session, several at once when the recipe waits for several things.
struct BuildEvent {
  enum class Kind {
    kRequestStarted,   // the engine takes up the request
    kRecipeStarted,    // its recipe process starts (holding a job slot)
    kRecipeWaiting,    // its recipe waits for the engine (need, forward...)
    kRecipeResumed,    // that wait is over
    kRecipeFinished,   // its recipe process has ended
    kRequestFinished,  // the request has its result or its error
  };
  Kind kind;
  const Request& request;
  bool failed = false;          // finished kinds: it ended in an error
  bool cached = false;          // kRequestFinished: a stored result was reused
  size_t output_bytes = 0;      // kRecipeFinished: how much the recipe printed, captured
  std::string_view log_file{};  // kRecipeFinished: where that output is kept; empty if not
};

// A restore of recorded build state from a snapshot.
struct SnapshotResult {
  std::string source;          // "local store" or "remote"; empty when no key had one
  std::string key;             // the key used, shortened to 12 characters
  int files = 0;               // files written
  std::optional<Error> error;  // what stopped the extraction
};

// What the automatic restore did, the first time a build found a request
// without recorded state.
struct SnapshotEvent {
  bool skipped = false;  // nothing was attempted
  std::string reason;    // why it was skipped or missed
  std::optional<SnapshotResult> result;
  std::optional<Error> error;
};

// A snapshot written (and perhaps uploaded).
struct SnapshotPushResult {
  size_t bytes = 0;
  std::string key;  // the full key
  bool remote_pushed = false;
  std::optional<Error> remote_error;
};

// How the engine reports to the front end. Set once, when the engine is
// created; an empty hook is skipped. Hooks are called from request threads,
// several at once.
struct EngineHooks {
  std::function<void(std::string_view)> infof;  // progress and cache decisions
  std::function<void(std::string_view)> warnf;  // problems that do not fail a build
  std::function<void(const RecipeFailure&)> on_recipe_failure;
  std::function<void(const SnapshotEvent&)> on_snapshot;
  std::function<void(const BuildEvent&)> on_event;
  // Counts the bytes the remote cache clients move, for a progress line.
  net::TransferMeter* transfer_meter = nullptr;
  int recipe_stdout_fd = -1;  // where recipe output streams live, or -1 to capture it
  int recipe_stderr_fd = -1;
};

}  // namespace yot
