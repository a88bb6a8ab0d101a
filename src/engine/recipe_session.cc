// The session's command dispatch, record and shared helpers; the handlers
// live in recipe_session_deps.cc and recipe_session_inputs.cc.
#include "engine/recipe_session.h"

#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "protocol/payload.h"

namespace yot {

std::shared_ptr<RecipeSession> RecipeSession::create(RecipeSessionOptions opts,
                                                     std::shared_ptr<RecipeHost> host) {
  return std::shared_ptr<RecipeSession>(new RecipeSession(std::move(opts), std::move(host)));
}

RecipeSession::RecipeSession(RecipeSessionOptions opts, std::shared_ptr<RecipeHost> host)
    : host_(std::move(host)),
      req_(std::move(opts.req)),
      chain_(std::move(opts.chain)),
      build_stamp_(std::move(opts.build_stamp)),
      defaults_(std::move(opts.defaults)),
      cas_(std::move(opts.cas)),
      config_ctx_(std::make_shared<const ConfigMap>(req_.config_ctx)) {
  for (const std::string& dir : opts.own_dirs) {
    own_dirs_.push_back(path::clean(dir));
    auto real = real_path(dir);
    if (real && *real != own_dirs_.back()) own_dirs_.push_back(std::move(*real));
  }
}

Result<std::string> RecipeSession::handle(const RecipeCommand& command, std::string_view payload,
                                          uint64_t arrival) {
  switch (command.id) {
    case RecipeCommandId::kNeed: return handle_need(payload, arrival);
    case RecipeCommandId::kNeedSubmit: return handle_need_submit(payload);
    case RecipeCommandId::kNeedAwait: return handle_need_await(payload, arrival);
    case RecipeCommandId::kTest: return handle_test(payload, arrival);
    case RecipeCommandId::kRun: return handle_run(payload, arrival);
    case RecipeCommandId::kSkip: return handle_skip();
    case RecipeCommandId::kBuildId: return handle_build_id();
    case RecipeCommandId::kSrc: return declare_source(payload, false, "src", arrival);
    case RecipeCommandId::kSrcDepfile: return handle_src_depfile(payload, arrival);
    case RecipeCommandId::kSrcGlob: return declare_glob(payload, false, "src-glob", arrival);
    case RecipeCommandId::kForward: return handle_forward(payload, arrival);
    case RecipeCommandId::kForwardSrc: return declare_source(payload, true, "forward-src", arrival);
    case RecipeCommandId::kForwardSrcGlob:
      return declare_glob(payload, true, "forward-src-glob", arrival);
    case RecipeCommandId::kConfigGet: return handle_config_get(payload, arrival);
    case RecipeCommandId::kConfigSet: return handle_config_set(payload);
    case RecipeCommandId::kVar: return handle_var(payload);
    case RecipeCommandId::kVarRecursive: return handle_var_recursive(payload, arrival);
    case RecipeCommandId::kFetch: return handle_fetch(payload, arrival);
    case RecipeCommandId::kFetchInline: return handle_fetch_inline(payload);
    case RecipeCommandId::kNeedTool: break;  // the recipe side sends need
  }
  return make_error("unknown command: {}", command.name);
}

bool RecipeSession::skipped() const {
  MutexLock lock(mu_);
  return skipped_;
}

BuildInfo RecipeSession::build_info() const {
  BuildInfo info;
  info.request = req_;
  MutexLock lock(mu_);
  info.sources = sources_.items();
  info.globs = globs_.items();
  info.configs = configs_.items();
  info.targets = targets_.items();
  return info;
}

DeepBuildInfo RecipeSession::deep_build_info() const {
  DeepBuildInfo deep;
  MutexLock lock(mu_);
  deep.sources = sources_.items();
  deep.globs = globs_.items();
  deep.configs = configs_.items();
  if (!child_deep_.empty()) deep.union_with_all(child_deep_.items());
  return deep;
}

std::vector<GivenOutput> RecipeSession::given_outputs() const {
  MutexLock lock(mu_);
  return given_;
}

void RecipeSession::wait_idle() { threads_.wait(); }

Result<Target> RecipeSession::resolve_target(std::string_view encoded) {
  TRY_ASSIGN(Target t, parse_target(encoded));
  if (t.repo.empty()) {
    // A plain //pkg:name in an external repository's recipe means that
    // repository's package.
    t.repo = req_.target.repo;
  } else {
    TRY_ASSIGN(t.repo, host_->resolve_repo(t.repo, req_.target.repo));
  }
  return t;
}

std::shared_ptr<const ConfigMap> RecipeSession::current_config_ctx() const {
  MutexLock lock(mu_);
  return config_ctx_;
}

Request RecipeSession::make_plain_request(Target t) const {
  return Request::make(std::move(t), req_.variant, *current_config_ctx());
}

Result<Request> RecipeSession::make_dep_request(std::string_view command,
                                                std::string_view payload) {
  // Split at every 0x1E: the target, then the overrides; anything after a
  // second 0x1E is not read.
  std::vector<std::string_view> parts = split_all(payload, kRecordSep);
  if (parts[0].empty()) return make_error("{}: missing target", command);
  auto target = resolve_target(parts[0]);
  if (!target) return wrap(target.error(), "{}", command);
  std::shared_ptr<const ConfigMap> ctx = current_config_ctx();
  if (parts.size() < 2 || parts[1].empty()) {
    return Request::make(std::move(*target), req_.variant, *ctx);
  }
  auto overrides = parse_config_overrides(parts[1]);
  if (!overrides) return wrap(overrides.error(), "{}", command);
  ConfigMap config = *ctx;
  for (auto& [key, value] : *overrides) config[key] = std::move(value);
  return Request::make(std::move(*target), req_.variant, config);
}

Result<BuildResult> RecipeSession::build_waiting(const Request& dep_req, RequestMode mode) {
  host_->begin_wait();
  auto result = host_->request(dep_req, chain_, mode);
  host_->end_wait();
  if (!result) return name_dependency(dep_req, std::move(result.error()));
  return result;
}

Error RecipeSession::name_dependency(const Request& dep_req, Error err) {
  // "recipe /p/default.o.do failed" alone does not say which of the
  // targets that pattern builds failed; most other errors name it already.
  const std::string label = dep_req.target.str();
  if (err.message().find(label) != std::string::npos) return err;
  return wrap(err, "{}", label);
}

void RecipeSession::record_dep(const Request& dep_req, const BuildResult& result, bool forward,
                               uint64_t arrival) {
  // A result without its deep record must not leave the dependency's
  // inputs out of this recipe's: its deep trace would then hold over them.
  DeepBuildInfo deep =
      result.deep_info
          ? *result.deep_info
          : DeepBuildInfo::unknowable(path::dir(host_->requests().out_dir(dep_req)), "unknown");
  MutexLock lock(mu_);
  targets_.add(arrival, TargetDep{dep_req, result.stamp, forward});
  child_deep_.add(arrival, std::move(deep));
}

std::string RecipeSession::hand_out(const Request& dep_req, const BuildResult& result) {
  if (!result.tree_hash.empty()) {
    MutexLock lock(mu_);
    given_.push_back(GivenOutput{dep_req, result.tree_hash});
  }
  return result.out_dir;
}

// Copies the dependency's forwarded sources and targets into the record,
// and those of every forwarded target in turn, depth first in file order.
// The walk keeps its own stack (session threads have small stacks) and
// never enters a request that is already on it: build-info files written
// at different times can forward each other in a circle, and following one
// would never end.
void RecipeSession::inject_forwards(const Request& dep_req, const BuildResult& result,
                                    uint64_t arrival) {
  struct Frame {
    std::string key;
    std::vector<TargetDep> targets;  // forwarded targets still to copy, from `next` on
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](const Request& req, const std::vector<SourceDep>& sources,
                  std::vector<TargetDep> targets) {
    {
      MutexLock lock(mu_);
      for (const SourceDep& s : sources) sources_.add(arrival, s);
    }
    stack.push_back(Frame{req.key(), std::move(targets)});
  };
  auto enter = [&](const Request& req) {
    auto info = host_->requests().read_build_info(req);
    if (!info) return;  // nothing known about it, nothing forwarded
    push(req, info->forwarded_sources(), info->forwarded_targets());
  };
  // The dependency's own record came with its result: a need of a built
  // target reads no file here.
  if (result.forwards) {
    push(dep_req, result.forwards->sources, result.forwards->targets);
  } else {
    enter(dep_req);
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.targets.size()) {
      stack.pop_back();
      continue;
    }
    TargetDep t = top.targets[top.next++];
    {
      MutexLock lock(mu_);
      targets_.add(arrival, t);
    }
    std::string key = t.request.key();
    bool on_stack = false;
    for (const Frame& f : stack) on_stack = on_stack || f.key == key;
    if (!on_stack) enter(t.request);
  }
}

}  // namespace yot
