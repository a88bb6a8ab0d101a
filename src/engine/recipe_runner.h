// The seam between the request path and the processes that run recipes.
//
// The request path decides that a recipe must run, prepares its staging
// and scratch directories and takes its job slot; a RecipeRunner then runs
// it, passing the recipe's commands to the engine's RecipeSession, which
// records what the recipe declares. The real runner starts the `.do` file
// as a child process with the session served on a socket; unit tests put a
// runner in its place that plays the recipe in-process through the same
// session, so every decision of the request path can be exercised without
// processes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/build_result.h"
#include "metadata/build_info.h"
#include "metadata/request_store.h"
#include "model/recipe.h"
#include "model/request.h"
#include "model/target.h"

namespace yot {

class RecipeSession;

// The outcome of evaluating one glob pattern.
struct GlobResult {
  std::string hash;                // hash of the matched set
  std::vector<std::string> paths;  // the matches, as the engine lists them
};

// What a running recipe's session asks of the engine: building a
// dependency, hashing a file, evaluating a glob, naming repositories and
// finding their roots, reading what other requests recorded, plus the
// hooks that let the job limit see when a recipe is only waiting. Called
// from many session threads at once: every method must be safe to call
// concurrently. The session never holds a lock of its own across a call.
class RecipeHost {
 public:
  virtual ~RecipeHost() = default;

  virtual Result<GlobResult> eval_glob(const std::string& pattern) = 0;
  // The content hash of a file: 64 lowercase hexadecimal digits.
  virtual Result<std::string> hash_file(const std::string& path) = 0;
  // Builds or reuses a request (or runs it, interactive); `chain` lists the
  // requests that led here, for cycle detection. May take as long as the
  // build takes.
  virtual Result<BuildResult> request(const Request& req, const std::vector<std::string>& chain,
                                      RequestMode mode) = 0;
  // The name under which the engine knows repository `name` when the
  // requesting target lives in repository `parent` ("" for the project).
  virtual Result<std::string> resolve_repo(const std::string& name, const std::string& parent) = 0;
  // The root directory of the target's repository.
  virtual Result<std::string> target_root(const Target& t) = 0;
  // The records of other requests (build infos, published variables),
  // read only.
  virtual const RequestStore& requests() = 0;
  // A line for the verbose log.
  virtual void info(std::string_view /*message*/) {}

  // Bracket the time a recipe spends blocked on the engine (need,
  // need-await, test, run, forward), so the engine can lend the recipe's
  // job slot to others meanwhile; always in pairs on the same thread.
  virtual void begin_wait() {}
  virtual void end_wait() {}
  // The recipe's process has ended: its job slot goes back at once, before
  // the result is stored. Later waits of the recipe's leftover background
  // builds take no slot.
  virtual void recipe_exited() {}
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
  // Where the recipe's output goes when it does not stream live: a file
  // open for writing, owned by the caller. Both streams share it,
  // interleaved as written. -1 when interactive.
  int output_fd = -1;
};

// How a recipe run ended. What the recipe declared is in its session.
struct RecipeOutcome {
  // Set when the recipe could not start or ended unsuccessfully ("exit
  // status 2"). What it printed is in the job's output file.
  std::optional<Error> failure;
};

// Runs recipes. Called from many request threads at once; implementations
// must be safe for that. The recipe's commands go to `session`, which
// records them; the runner tells it when the recipe has exited. A runner
// that keeps the session for threads of its own shares its ownership.
class RecipeRunner {
 public:
  virtual ~RecipeRunner() = default;
  // An error means the run could not be set up (the session could not
  // serve); a recipe that failed is an outcome with `failure` set.
  virtual Result<RecipeOutcome> run(const RecipeJob& job,
                                    std::shared_ptr<RecipeSession> session) = 0;
};

}  // namespace yot
