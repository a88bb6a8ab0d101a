// What a recipe session needs from the engine: building a dependency,
// hashing a file, evaluating a glob, naming repositories and finding their
// roots, plus two hooks that let the engine's job limit see when a recipe is
// only waiting. The engine implements this interface; the session calls it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "metadata/build_info.h"
#include "model/request.h"
#include "model/target.h"

namespace yot {

// The outcome of evaluating one glob pattern.
struct GlobResult {
  std::string hash;                // hash of the matched set
  std::vector<std::string> paths;  // the matches, as the engine lists them
};

// The part of a finished build that the session uses.
struct SessionBuildResult {
  Request request;  // the request built
  std::string stamp;
  bool cached = false;
  std::string out_dir;  // empty for a dependency that skipped itself
  std::optional<DeepBuildInfo> deep_info;
};

// Called from many session threads at once: every method must be safe to
// call concurrently. The session never holds a lock of its own across a
// call.
class Callbacks {
 public:
  virtual ~Callbacks() = default;

  // Evaluates an absolute glob pattern.
  virtual Result<GlobResult> eval_glob(const std::string& pattern) = 0;
  // The content hash of a file: 64 lowercase hexadecimal digits.
  virtual Result<std::string> hash_file(const std::string& path) = 0;
  // Builds or reuses a request (or runs it, interactive); `chain` lists the
  // requests that led here, for cycle detection. May take as long as the
  // build takes.
  virtual Result<SessionBuildResult> request(const Request& req,
                                             const std::vector<std::string>& chain,
                                             RequestMode mode) = 0;
  // The name under which the engine knows repository `name` when the
  // requesting target lives in repository `parent` ("" for the project).
  virtual Result<std::string> resolve_repo(const std::string& name, const std::string& parent) = 0;
  // The root directory of the target's repository.
  virtual Result<std::string> target_root(const Target& t) = 0;

  // Bracket the time a recipe spends blocked on the engine (need,
  // need-await, test, run, forward), so the engine can lend the recipe's
  // job slot to others meanwhile. begin_wait() is called just before the
  // handler blocks and end_wait() right after, before its reply is sent;
  // they always come in pairs on the same thread.
  virtual void begin_wait() {}
  virtual void end_wait() {}
};

// Holds a recipe's wait bracket open for its scope: begin_wait() on entry,
// end_wait() on exit.
class WaitScope {
 public:
  explicit WaitScope(Callbacks& cb) : cb_(cb) { cb_.begin_wait(); }
  ~WaitScope() { cb_.end_wait(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  Callbacks& cb_;
};

}  // namespace yot
