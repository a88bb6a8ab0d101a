// The seam between the request path and the processes that run recipes.
//
// The request path decides that a recipe must run, prepares its staging
// and scratch directories and takes its job slot; a RecipeRunner then runs
// it and reports what the recipe declared. The real runner starts the `.do`
// file as a child process with a recipe session on a socket; unit tests put
// a runner in its place that plays the recipe in-process, so every decision
// of the request path can be exercised without processes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "metadata/build_info.h"
#include "model/recipe.h"
#include "model/request.h"
#include "protocol/callbacks.h"

namespace yot {

// What a running recipe may ask of the engine (its session's callbacks),
// plus the end of the recipe's own work.
class RecipeHost : public Callbacks {
 public:
  // The recipe's process has ended: its job slot goes back at once, before
  // the result is stored. Later waits of the recipe's leftover background
  // builds take no slot.
  virtual void recipe_exited() = 0;
};

// One recipe to run.
struct RecipeJob {
  const ResolvedRecipe& recipe;
  const Request& request;
  const std::vector<std::string>& chain;  // ends with the request's key
  bool interactive = false;               // attached to the terminal; nothing is captured or stored
  std::string stage;                      // where the recipe writes its output (YOT_OUT)
  std::string scratch;                    // its working directory (YOT_TMP)
  std::string out_final;                  // the request's out link; empty when interactive
  std::string target_root;                // the root of the target's repository; empty if unknown
  std::string stdout_file;                // when set: keep standard output as this file in `stage`
};

// What a recipe run yielded.
struct RecipeOutcome {
  // Set when the recipe could not start or ended unsuccessfully ("exit
  // status 2"); the rest of the outcome is then only `output`.
  std::optional<Error> failure;
  // What the recipe printed where it was captured rather than streamed.
  std::string output;
  bool skipped = false;  // the recipe marked itself skipped
  BuildInfo info;        // what it declared: sources, globs, configuration, targets
  DeepBuildInfo deep;    // the same, merged with its dependencies' deep records
};

// Runs recipes. Called from many request threads at once; implementations
// must be safe for that. `host` stays valid while any of the recipe's
// requests still runs, which may be after run() returns.
class RecipeRunner {
 public:
  virtual ~RecipeRunner() = default;
  // An error means the run could not be set up (the session could not
  // serve); a recipe that failed is an outcome with `failure` set.
  virtual Result<RecipeOutcome> run(const RecipeJob& job, std::shared_ptr<RecipeHost> host) = 0;
};

}  // namespace yot
