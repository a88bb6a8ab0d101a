// Uploading built results to the remote cache (`yot rcache push`): each
// request's tree, the blobs the server lacks, and its two traces. Nothing
// is built; a request that was never built fails its push.
#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "model/request.h"

namespace yot {

struct CachePushResult {
  Request request;
  std::optional<Error> error;  // absent when the push succeeded
};

// Pushes the requests one after another with a client of their own, in
// order; a failing request does not stop the others. Error: "cache_url not
// configured".
Result<std::vector<CachePushResult>> cache_push_requests(const Engine& engine,
                                                         const std::vector<Request>& requests);

// The requests with every recorded dependency below them, each once and
// after its own dependencies (a depth-first walk in post-order); an unbuilt
// request contributes itself only.
std::vector<Request> expand_transitive_requests(const Engine& engine,
                                                const std::vector<Request>& requests);

}  // namespace yot
