// Running a recipe and recording its result.
//
// A build runs the `.do` file as a child process in a scratch directory,
// with a staging directory for its output (both siblings of the request's
// `out` link, named with a per-process unique suffix so interrupted runs
// leave only names the next build removes), and a recipe session listening
// on its own socket. The child holds one job slot while it does its own
// work; the session lends it out while the recipe waits on the engine.
//
// Without the live-output hooks, everything the recipe prints goes into one
// unlinked temporary file, interleaved as written, and is shown only when
// the recipe fails. Standard output kept for `CaptureStdoutTo` goes into a
// separate one. Files rather than pipes keep megabytes of output off the
// heap and need no copier threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/spawn.h"
#include "base/thread.h"
#include "engine/engine.h"
#include "metadata/request_files.h"
#include "metadata/trace_key.h"
#include "protocol/callbacks.h"
#include "protocol/recipe_env.h"
#include "protocol/session.h"
#include "store/atomic_fs.h"

namespace yot {

using Clock = std::chrono::steady_clock;

// The engine as a recipe session sees it. One per recipe run; it also holds
// the run's job slot.
class EngineCallbacks : public Callbacks {
 public:
  explicit EngineCallbacks(Engine* engine) : engine_(engine), slot_(engine->slots_) {}

  Result<GlobResult> eval_glob(const std::string& pattern) override {
    TRY_ASSIGN(Engine::GlobEval g, engine_->eval_glob_cached(pattern));
    return GlobResult{std::move(g.hash), std::move(g.paths)};
  }
  Result<std::string> hash_file(const std::string& path) override {
    return engine_->hash_file_cached(path);
  }
  Result<SessionBuildResult> request(const Request& req,
                                     const std::vector<std::string>& chain) override {
    // A submitted build may still run after its recipe has exited; counting
    // it keeps the engine alive until it ends.
    engine_->background_started();
    auto r = engine_->request(chain, req);
    engine_->background_finished();
    if (!r) return r.error();
    return SessionBuildResult{r->request, r->stamp, r->cached, r->out_dir, r->deep_info};
  }
  Result<std::string> resolve_repo(const std::string& name, const std::string& parent) override {
    return engine_->resolve_repo(name, parent);
  }
  Result<std::string> target_root(const Target& t) override { return engine_->target_root(t); }
  void begin_wait() override { slot_.begin_wait(); }
  void end_wait() override { slot_.end_wait(); }

  RecipeSlot& slot() { return slot_; }

 private:
  Engine* engine_;
  RecipeSlot slot_;
};

namespace {

// An anonymous temporary file in `dir` that disappears when closed.
Result<int> open_capture_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = path::join(temp_dir(), "yot-capture-XXXXXX");
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return os_error("create capture file", tmpl, errno);
  ::unlink(tmpl.c_str());
  return fd;
}

// The whole content of a capture file.
std::string read_capture(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Copies everything readable from `in` to both `a` and `b` (either may be
// -1); used when captured standard output must also stream live.
void tee(int in, int a, int b) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (int fd : {a, b}) {
      if (fd < 0) continue;
      std::string_view rest = chunk;
      while (!rest.empty()) {
        ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        rest.remove_prefix(static_cast<size_t>(w));
      }
    }
  }
}

}  // namespace

namespace {

// How the child's output is routed for one build, and what it captured.
struct OutputRouting {
  Fd capture;         // stdout and stderr not streamed live
  Fd stdout_capture;  // stdout kept for CaptureStdoutTo
  Fd tee_read;        // read end when stdout is both kept and streamed
  Fd tee_write;
  int tee_live = -1;  // where the kept stdout also streams (not owned)
  StdStream std_out = StdStream::null();
  StdStream std_err = StdStream::null();
};

Result<OutputRouting> route_output(const Request& req, int live_out, int live_err,
                                   const std::string& scratch) {
  OutputRouting r;
  auto captured = [&]() -> Result<int> {
    if (r.capture.get() < 0) {
      TRY_ASSIGN(int fd, open_capture_file(scratch));
      r.capture = Fd(fd);
    }
    return r.capture.get();
  };
  if (live_err >= 0) {
    r.std_err = StdStream::fd(live_err);
  } else {
    TRY_ASSIGN(int fd, captured());
    r.std_err = StdStream::fd(fd);
  }
  if (!req.capture_stdout_to.empty()) {
    TRY_ASSIGN(int fd, open_capture_file(scratch));
    r.stdout_capture = Fd(fd);
    if (live_out >= 0) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return os_error("pipe", errno);
      r.tee_read = Fd(p[0]);
      r.tee_write = Fd(p[1]);
      r.tee_live = live_out;
      r.std_out = StdStream::fd(p[1]);
    } else {
      r.std_out = StdStream::fd(fd);
    }
  } else if (live_out >= 0) {
    r.std_out = StdStream::fd(live_out);
  } else {
    TRY_ASSIGN(int fd, captured());
    r.std_out = StdStream::fd(fd);
  }
  return r;
}

// Runs the child to its end; the caller holds the run's job slot, which is
// given back as soon as the child has exited.
Result<ExitStatus> run_child(SpawnOptions opts, RecipeSlot& slot, OutputRouting* routing) {
  auto pid = spawn_process(opts);
  Thread copier;
  if (pid && routing != nullptr && routing->tee_read.get() >= 0) {
    routing->tee_write.reset();
    int in = routing->tee_read.get();
    int a = routing->stdout_capture.get();
    auto t = spawn_thread([in, a, live = routing->tee_live] { tee(in, a, live); });
    if (t) copier = std::move(*t);
  }
  Result<ExitStatus> status = pid ? wait_process(*pid) : Result<ExitStatus>(pid.error());
  slot.release();
  if (routing != nullptr) routing->tee_write.reset();
  copier.join();
  return status;
}

}  // namespace

// One recipe run's job slot and session. The slot comes before the
// session's socket and the capture files: a recipe waiting for its turn
// then holds no descriptors beyond its request lock, so thousands of
// waiting requests stay within the process's descriptor limit (and every
// recipe start has fewer descriptors to close). Destroying it stops the
// session and gives the slot back.
class Engine::RecipeSession {
 public:
  RecipeSession(std::shared_ptr<EngineCallbacks> callbacks, RecipeEnvParams env)
      : callbacks_(std::move(callbacks)), env_(std::move(env)) {}
  RecipeSession(const RecipeSession&) = delete;
  RecipeSession& operator=(const RecipeSession&) = delete;
  ~RecipeSession() {
    if (stop_) stop_();
    callbacks_->slot().release();
  }

  // The child's program, arguments, working directory (`scratch`) and
  // environment; its standard streams are left to the caller.
  SpawnOptions spawn_options(const std::string& stage, const std::string& scratch,
                             const std::string& out_final) const {
    RecipeEnvParams env = env_;
    env.out_dir = stage;
    env.tmp_dir = scratch;
    env.out_final = out_final;
    SpawnOptions opts;
    opts.argv.push_back(env.recipe.do_file);
    opts.argv.insert(opts.argv.end(), env.target.args.begin(), env.target.args.end());
    opts.program = env.recipe.do_file;
    opts.env = recipe_env(env);
    opts.dir = scratch;
    return opts;
  }
  RecipeSlot& slot() { return callbacks_->slot(); }

  std::shared_ptr<Session> session;

 private:
  friend class Engine;
  std::shared_ptr<EngineCallbacks> callbacks_;
  RecipeEnvParams env_;
  std::function<void()> stop_;
};

Result<std::unique_ptr<Engine::RecipeSession>> Engine::open_recipe_session(
    const ResolvedRecipe& recipe, const std::vector<std::string>& chain, const Request& req) {
  RecipeEnvParams env;
  env.target = req.target;
  env.recipe = recipe;
  env.program = program_;
  env.bin_dir = bin_dir_;
  env.config_ctx = req.config_ctx;
  env.root = root_;
  env.target_root = repo_root(req.target.repo).value_or("");
  auto callbacks = std::make_shared<EngineCallbacks>(this);
  callbacks->slot().acquire();
  auto rs = std::make_unique<RecipeSession>(callbacks, std::move(env));
  rs->session = Session::create(
      SessionOptions{callbacks, base_dir_, build_stamp_, req, chain, config_.defaults, cas_});
  auto sock = rs->session->serve();
  if (!sock) return wrap(sock.error(), "session serve");
  rs->stop_ = sock->stop;
  rs->env_.socket_path = sock->path;
  return rs;
}

Result<BuildResult> Engine::build_with_recipe(const ResolvedRecipe& recipe,
                                              const std::vector<std::string>& chain,
                                              Clock::time_point start, const Request& req,
                                              const std::string& reason) {
  const Target& t = req.target;
  const std::string out = req.out_dir(base_dir_);
  const std::string suffix = tmp_suffix();
  const std::string stage = out + ".tmp." + suffix;
  const std::string scratch = out + ".scratch.tmp." + suffix;
  clean_tmp_files(out);
  (void)make_dirs(stage);
  (void)make_dirs(scratch);
  auto cleanup_dirs = [&] {
    (void)remove_all(stage);
    (void)remove_all(scratch);
  };

  auto rs = open_recipe_session(recipe, chain, req);
  if (!rs) {
    cleanup_dirs();
    return rs.error();
  }

  auto routing = route_output(req, recipe_stdout_fd, recipe_stderr_fd, scratch);
  Result<ExitStatus> status = routing ? Result<ExitStatus>(ExitStatus{}) : routing.error();
  if (routing) {
    SpawnOptions opts = (*rs)->spawn_options(stage, scratch, out);
    opts.std_in = StdStream::null();
    opts.std_out = routing->std_out;
    opts.std_err = routing->std_err;
    status = run_child(std::move(opts), (*rs)->slot(), &*routing);
  }
  if (!status || !status->success()) {
    cleanup_dirs();
    invalidate_request(req);
    Error cause = status ? Error(status->describe()) : status.error();
    if (on_recipe_failure) {
      on_recipe_failure(
          RecipeFailure{t, recipe.do_file, routing ? read_capture(routing->capture.get()) : ""});
    }
    return wrap(cause, "recipe {} failed", recipe.do_file);
  }
  (void)remove_all(scratch);

  if (!req.capture_stdout_to.empty()) {
    int fd = routing->stdout_capture.get();
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
      std::string dest = path::join(stage, req.capture_stdout_to);
      int outfd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (outfd >= 0) {
        (void)copy_fd(fd, "captured output", outfd, dest);
        ::fchmod(outfd, 0644);
        ::close(outfd);
      }
    }
  }

  const Session& session = *(*rs)->session;
  if (session.skipped()) {
    (void)remove_all(stage);
    (void)write_stamp_for_request(base_dir_, "skip", req);
    (void)write_build_info_file_for_request(base_dir_, session.build_info(), req);
    BuildResult r;
    r.request = req;
    r.stamp = "skip";
    r.duration = Clock::now() - start;
    r.reason = "skipped (" + reason + ")";
    return r;
  }

  auto committed = cas_.commit_stage(stage);
  if (!committed) {
    (void)remove_all(stage);
    return wrap(committed.error(), "commit stage");
  }
  if (auto linked = place_tree_symlink(out, committed->path); !linked) {
    return wrap(linked.error(), "symlink output");
  }

  BuildInfo info = session.build_info();
  DeepBuildInfo deep = session.deep_build_info();
  SourceDep do_dep{recipe.do_file, hash_file_cached(recipe.do_file).value_or(""), false};
  info.sources.push_back(do_dep);
  deep.sources.push_back(do_dep);
  std::string stamp = commit_result(info, committed->tree_hash, deep, req);
  (void)traces_.write_trace(trace_key_from_build_info(info, build_stamp_), committed->tree_hash);

  BuildResult r;
  r.request = req;
  r.stamp = std::move(stamp);
  r.duration = Clock::now() - start;
  r.out_dir = out;
  r.deep_info = std::move(deep);
  r.reason = reason;
  return r;
}

Result<BuildResult> Engine::run_recipe(const ResolvedRecipe& recipe,
                                       const std::vector<std::string>& chain,
                                       Clock::time_point start, const Request& req) {
  std::string stage = path::join(temp_dir(), "yot-run-out-XXXXXX");
  if (::mkdtemp(stage.data()) == nullptr) {
    return wrap(os_error("mkdtemp", stage, errno), "mkdtemp stage");
  }
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() { (void)remove_all(dir); }
  } remove_stage{stage};
  std::string scratch = path::join(temp_dir(), "yot-run-tmp-XXXXXX");
  if (::mkdtemp(scratch.data()) == nullptr) {
    return wrap(os_error("mkdtemp", scratch, errno), "mkdtemp scratch");
  }
  RemoveDir remove_scratch{scratch};

  TRY_ASSIGN(std::unique_ptr<RecipeSession> rs, open_recipe_session(recipe, chain, req));
  auto status = run_child(rs->spawn_options(stage, scratch, ""), rs->slot(), nullptr);
  if (!status) return wrap(status.error(), "recipe {} failed", recipe.do_file);
  if (!status->success()) {
    return wrap(Error(status->describe()), "recipe {} failed", recipe.do_file);
  }
  BuildResult r;
  r.request = req;
  r.stamp = "run";
  r.duration = Clock::now() - start;
  return r;
}

std::string Engine::commit_result(BuildInfo info, const std::string& tree_hash,
                                  std::optional<DeepBuildInfo> deep, const Request& req) {
  info.tree_hash = tree_hash;
  std::string stamp = compute_stamp(tree_hash, info);
  (void)write_stamp_for_request(base_dir_, stamp, req);
  (void)write_build_info_file_for_request(base_dir_, info, req);
  if (!deep) {
    deep.emplace();
    deep->sources = info.sources;
    deep->globs = info.globs;
    deep->configs = info.configs;
    for (const TargetDep& dep : info.targets) {
      DeepBuildInfo child;
      if (read_deep_info_file_for_request(base_dir_, dep.request, &child)) deep->union_with(child);
    }
  }
  (void)write_deep_info_file_for_request(base_dir_, *deep, req);
  std::string key = compute_trace_key(req.target, req.variant, build_stamp_, deep->sources,
                                      deep->globs, deep->configs, {});
  (void)traces_.write_deep_trace(key, tree_hash, stamp);
  return stamp;
}

void Engine::invalidate_request(const Request& req) {
  // A request directory that passes through a link (into the immutable tree
  // cache, say) is not ours: nothing is removed through it.
  if (!check_request_dir(base_dir_, req)) return;
  ::unlink(req.stamp_file(base_dir_).c_str());
  ::unlink(req.build_info_file(base_dir_).c_str());
  ::unlink(req.deep_info_file(base_dir_).c_str());
  // Nor is another target's request directory where our `out` belongs.
  const std::string out = req.out_dir(base_dir_);
  if (!is_other_request_dir(out)) atomic_remove(out);
}

void Engine::invalidate_transitive(const Request& req) {
  std::vector<std::string> visited;
  std::function<void(const Request&)> visit = [&](const Request& r) {
    std::string key = r.key();
    if (std::find(visited.begin(), visited.end(), key) != visited.end()) return;
    visited.push_back(std::move(key));
    if (auto info = read_build_info_file_for_request(base_dir_, r)) {
      for (const TargetDep& dep : info->targets) visit(dep.request);
    }
    invalidate_request(r);
  };
  visit(req);
}

}  // namespace yot
