#include "engine/served_contexts.h"

#include "engine/reuse.h"

namespace yot {
namespace {

const std::vector<ConfigDep>& configs_of(const BuildResult& result) {
  static const std::vector<ConfigDep> none;
  return result.deep_info ? result.deep_info->configs : none;
}

}  // namespace

Result<void> ServedContexts::check(const Request& req, const ConfigMap& defaults) const {
  MutexLock lock(mu_);
  auto it = served_.find(req.key());
  if (it == served_.end()) return {};
  for (const Served& s : it->second) {
    if (s.request.config_ctx == req.config_ctx) continue;
    if (!holds_for_context(s.configs, req.config_ctx, defaults)) {
      return context_conflict(req, s.request);
    }
  }
  return {};
}

Result<void> ServedContexts::add(const Request& req, const BuildResult& result,
                                 const ConfigMap& defaults) {
  const std::vector<ConfigDep>& configs = configs_of(result);
  // A request that joined the build of another context gets that build's
  // result, whether or not that context has been noted yet.
  if (result.request.config_ctx != req.config_ctx &&
      !holds_for_context(configs, req.config_ctx, defaults)) {
    return context_conflict(req, result.request);
  }
  MutexLock lock(mu_);
  std::vector<Served>& served = served_[req.key()];
  bool known = false;
  for (const Served& s : served) {
    if (s.request.config_ctx == req.config_ctx) {
      known = true;
      continue;
    }
    // Either result may be the one the out link names now.
    if (!holds_for_context(s.configs, req.config_ctx, defaults) ||
        !holds_for_context(configs, s.request.config_ctx, defaults)) {
      return context_conflict(req, s.request);
    }
  }
  if (!known) served.push_back(Served{req, configs});
  return {};
}

void ServedContexts::clear() {
  MutexLock lock(mu_);
  served_.clear();
}

}  // namespace yot
