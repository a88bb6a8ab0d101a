// Introspection: answers about one request's recorded state (its dependency
// tree, who depends on it, what was recorded, the configuration it read)
// from the files its builds left below the build directory. Nothing here
// runs a recipe, takes a request lock or reaches a remote cache, and
// missing or unreadable state is an answer (a leaf, an empty list, an
// absent record), never an error. Whether a request is stale is the
// engine's own reuse decision (Engine::check_stale).
//
// Called from the command's main thread between builds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "metadata/build_info.h"
#include "model/request.h"

namespace yot {

// One node of a request's recorded dependency tree.
struct DepNode {
  Request request;
  std::vector<DepNode> children;  // recorded target dependencies, in order
  bool cycle = false;             // one of its own ancestors: a recorded cycle; no children
  bool seen = false;              // shown earlier in the walk (a shared dependency); no children
  bool not_built = false;         // root only: the request has no stamp
};

// A configuration key a request read: as recorded, and what it resolves to
// now for that request.
struct ConfigEntry {
  std::string key;
  std::string value;
  std::string default_value;
  std::string current;
};

// What is recorded about a request.
struct RequestInfo {
  Request request;
  std::string stamp;  // "" when there is none
  std::string out_dir;
  std::optional<BuildInfo> build_info;  // absent when missing or unreadable
};

// The recorded dependency tree. Each request's subtree is shown once: met
// again below itself it is a cycle leaf, met again elsewhere (a shared
// dependency) a seen leaf.
DepNode deps_tree(Engine& engine, const Request& req);
// The requests whose build info records `req` as a dependency, in the
// lexical order of their build-info paths. Every variant's requests are
// scanned: a build-time tool is built in the host's release variant for
// requests of another.
std::vector<Request> reverse_deps(Engine& engine, const Request& req);
// The same target's requests in the other variants it has a stamp in, in
// the lexical order of the variants' strings, each with its recorded
// variant and `req`'s configuration context.
std::vector<Request> built_in_other_variants(Engine& engine, const Request& req);
RequestInfo request_info(Engine& engine, const Request& req);
// Absent when the build info cannot be read.
std::optional<std::vector<ConfigEntry>> request_config(Engine& engine, const Request& req);

}  // namespace yot
