// The session commands through which a recipe depends on other targets:
// need, need-submit, need-await, test, run and forward, plus skip and
// build-id.
//
// A dependency's build runs on the handler's own thread (or, for
// need-submit, on a thread started for it) without the session lock; the
// dependency is recorded only once its build has succeeded, in the order
// the recipe asked for it (the command's arrival), whatever order the
// builds complete in.
#include <fmt/core.h>

#include <utility>

#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "engine/recipe_session.h"
#include "metadata/trace_key.h"
#include "protocol/payload.h"

namespace yot {

Result<std::string> RecipeSession::handle_need(std::string_view payload, uint64_t arrival) {
  TRY_ASSIGN(Request dep, make_dep_request("need", payload));
  TRY_ASSIGN(BuildResult result, build_waiting(dep));
  record_dep(dep, result, false, arrival);
  inject_forwards(dep, result, arrival);
  return hand_out(dep, result);
}

Result<std::string> RecipeSession::handle_need_submit(std::string_view payload) {
  TRY_ASSIGN(Request dep, make_dep_request("need-submit", payload));
  auto build = std::make_shared<PendingBuild>(std::move(dep));
  std::string id;
  {
    MutexLock lock(mu_);
    id = fmt::format("{}", ++pending_id_);
    pendings_.emplace(id, build);
  }
  threads_.add();
  // The recipe is not waiting for this build, so it keeps its job slot:
  // no wait bracket here.
  auto started = spawn_detached_thread([self = shared_from_this(), build] {
    Result<BuildResult> result =
        self->host_->request(build->dep_req, self->chain_, RequestMode::kBuild);
    {
      MutexLock lock(build->m);
      if (result) {
        build->result = std::move(*result);
      } else {
        build->err = name_dependency(build->dep_req, std::move(result.error()));
      }
      build->done = true;
    }
    build->cv.notify_all();
    self->threads_.done();
  });
  if (!started) {
    threads_.done();
    MutexLock lock(mu_);
    pendings_.erase(id);
    return wrap(started.error(), "need-submit");
  }
  return id;
}

Result<std::string> RecipeSession::handle_need_await(std::string_view payload, uint64_t arrival) {
  std::vector<std::string_view> ids = split_all(payload, kUnitSep);
  std::vector<std::shared_ptr<PendingBuild>> builds;
  {
    MutexLock lock(mu_);
    for (std::string_view id : ids) {
      auto it = pendings_.find(std::string(id));
      if (it == pendings_.end()) return make_error("need-await: unknown id {}", id);
      builds.push_back(it->second);
    }
  }
  host_->begin_wait();
  for (const auto& build : builds) {
    MutexLock lock(build->m);
    while (!build->done) build->cv.wait(build->m);
  }
  host_->end_wait();
  // Every build has finished: their results are no longer written.
  std::vector<std::string> dirs;
  for (size_t i = 0; i < builds.size(); ++i) {
    PendingBuild& build = *builds[i];
    // A failed build stays pending, with those after it, so it can be
    // awaited again.
    if (build.err) return *build.err;
    record_dep(build.dep_req, *build.result, false, arrival);
    {
      MutexLock lock(mu_);
      pendings_.erase(std::string(ids[i]));
    }
    inject_forwards(build.dep_req, *build.result, arrival);
    dirs.push_back(hand_out(build.dep_req, *build.result));
  }
  return join(dirs, kUnitSepText);
}

Result<std::string> RecipeSession::handle_test(std::string_view payload, uint64_t arrival) {
  TRY_ASSIGN(Request dep, make_dep_request("test", payload));
  auto result = build_waiting(dep);
  if (!result) {
    // A failing test is an answer, not an error of the recipe, and still
    // an input of it: the recipe must run again once the test may pass.
    // So the test is recorded with a stamp that no result has, and the
    // deep record names a file that cannot be hashed (the test's request
    // directory), so that no deep trace stands for this recipe or for
    // anything built on it.
    BuildResult failed;
    failed.stamp = "fail";
    failed.deep_info = DeepBuildInfo::unknowable(path::dir(host_->requests().out_dir(dep)), "fail");
    record_dep(dep, failed, false, arrival);
    return std::string("FAIL 0 1");
  }
  record_dep(dep, *result, false, arrival);
  return std::string("PASS 1 0");
}

Result<std::string> RecipeSession::handle_run(std::string_view payload, uint64_t arrival) {
  TRY_ASSIGN(Request dep, make_dep_request("run", payload));
  TRY_ASSIGN(BuildResult result, build_waiting(dep, RequestMode::kInteractive));
  record_dep(dep, result, false, arrival);
  inject_forwards(dep, result, arrival);
  return std::move(result.out_dir);
}

Result<std::string> RecipeSession::handle_forward(std::string_view payload, uint64_t arrival) {
  auto target = resolve_target(payload);
  if (!target) return wrap(target.error(), "forward");
  Request dep = make_plain_request(std::move(*target));
  TRY_ASSIGN(BuildResult result, build_waiting(dep));
  record_dep(dep, result, true, arrival);
  inject_forwards(dep, result, arrival);
  return hand_out(dep, result);
}

Result<std::string> RecipeSession::handle_skip() {
  MutexLock lock(mu_);
  skipped_ = true;
  return std::string();
}

Result<std::string> RecipeSession::handle_build_id() {
  std::vector<SourceDep> sources;
  std::vector<GlobDep> globs;
  std::vector<ConfigDep> configs;
  std::vector<TargetDep> targets;
  {
    MutexLock lock(mu_);
    sources = sources_.items();
    globs = globs_.items();
    configs = configs_.items();
    targets = targets_.items();
  }
  return compute_trace_key(req_.target, req_.variant, build_stamp_, sources, globs, configs,
                           targets);
}

}  // namespace yot
