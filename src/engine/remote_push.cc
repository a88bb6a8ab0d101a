/*
 * Pushing covers just the requests passed in and does not expand them, so a caller that wants
 * dependencies uploaded too passes the expanded list.
 */
#include "engine/remote_push.h"

#include <string>

#include "engine/remote_cache.h"

namespace yot {

Result<std::vector<CachePushResult>> cache_push_requests(const Engine& engine,
                                                         const std::vector<Request>& requests) {
  // The only error of the whole call; a failed push is reported in its own entry instead.
  if (engine.config().cache_url.empty()) return Error("cache_url not configured");
  std::unique_ptr<RemoteCache> remote = engine.new_remote_client();
  std::vector<CachePushResult> results;
  for (const Request& req : requests) {
    auto pushed = remote->push_request(engine.cas(), engine.store(), engine.build_stamp(), req,
                                       engine.portable_root());
    // Duplicate requests are pushed again, so results[i] always belongs to requests[i].
    results.push_back({req, pushed ? std::nullopt : std::optional<Error>(pushed.error())});
  }
  return results;
}

std::vector<Request> expand_transitive_requests(const Engine& engine,
                                                const std::vector<Request>& requests) {
  return engine.store().recorded_closure(requests);
}

}  // namespace yot
