// Running a recipe as a child process.
//
// The child runs the `.do` file in its scratch directory, with the staging
// directory for its output and a recipe session listening on its own
// socket. The caller holds the run's job slot; it goes back through the
// host as soon as the child has exited.
//
// Without live-output descriptors, everything the recipe prints goes into
// the job's output file (the request's log), interleaved as written.
// Standard output kept as a file of the output goes into a separate,
// unlinked temporary file. Files rather than pipes keep megabytes of output
// off the heap and need no copier threads.
#include "engine/process_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/spawn.h"
#include "base/temp_name.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "engine/recipe_session.h"
#include "protocol/recipe_env.h"
#include "protocol/session.h"
#include "store/atomic_fs.h"

namespace yot {
namespace {

// An anonymous temporary file in `dir` that disappears when closed.
Result<UniqueFd> open_capture_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  std::string tmpl = temp_template("capture");
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return os_error("create capture file", tmpl, errno);
  ::unlink(tmpl.c_str());
  return UniqueFd(fd);
}

// Copies everything readable from `in` to both `a` and `b` (either may be
// -1); used when kept standard output must also stream live.
void tee(int in, int a, int b) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // A destination that fails misses this chunk; the other still gets it.
    for (int fd : {a, b}) {
      if (fd >= 0) (void)write_full(fd, chunk, "recipe output");
    }
  }
}

// How the child's output is routed for one build, and what it captured.
struct OutputRouting {
  UniqueFd stdout_capture;  // stdout kept as a file of the output
  UniqueFd tee_read;        // read end when stdout is both kept and streamed
  UniqueFd tee_write;
  int tee_live = -1;  // where the kept stdout also streams (not owned)
  StdStream std_out = StdStream::null();
  StdStream std_err = StdStream::null();
};

Result<OutputRouting> route_output(bool keep_stdout, int live_out, int live_err, int captured,
                                   const std::string& scratch) {
  OutputRouting r;
  auto stream = [](int fd) { return fd >= 0 ? StdStream::fd(fd) : StdStream::null(); };
  r.std_err = stream(live_err >= 0 ? live_err : captured);
  if (keep_stdout) {
    TRY_ASSIGN(r.stdout_capture, open_capture_file(scratch));
    int fd = r.stdout_capture.get();
    if (live_out >= 0) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return os_error("pipe", errno);
      r.tee_read = UniqueFd(p[0]);
      r.tee_write = UniqueFd(p[1]);
      r.tee_live = live_out;
      r.std_out = StdStream::fd(p[1]);
    } else {
      r.std_out = StdStream::fd(fd);
    }
  } else {
    r.std_out = stream(live_out >= 0 ? live_out : captured);
  }
  return r;
}

// Runs the child to its end; the session learns when it has exited.
Result<ExitStatus> run_child(SpawnOptions opts, RecipeSession& session, OutputRouting* routing) {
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
  session.recipe_exited();
  if (routing != nullptr) routing->tee_write.reset();
  copier.join();
  return status;
}

// Writes the kept standard output into the staging directory; nothing when
// the recipe printed nothing. A file left short or missing would be
// committed as the output (a list of targets with some missing), so every
// failure is the run's.
Result<void> store_kept_stdout(int fd, const std::string& dest) {
  constexpr std::string_view kName = "captured output";
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("stat", kName, errno);
  if (st.st_size == 0) return {};
  if (::lseek(fd, 0, SEEK_SET) != 0) return os_error("seek", kName, errno);
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return os_error("open", dest, errno);
  TRY(copy_fd(fd, kName, out.get(), dest));
  if (::fchmod(out.get(), 0644) != 0) return os_error("chmod", dest, errno);
  if (::close(out.release()) != 0) return os_error("close", dest, errno);
  return {};
}

class ProcessRunner : public RecipeRunner {
 public:
  explicit ProcessRunner(ProcessRunnerSettings s) : s_(std::move(s)) {}

  Result<RecipeOutcome> run(const RecipeJob& job, std::shared_ptr<RecipeSession> session) override {
    auto wire = Session::create(job.request.key(), session);
    auto sock = wire->serve();
    if (!sock) return wrap(sock.error(), "session serve");
    struct StopSession {
      std::function<void()> stop;
      ~StopSession() { stop(); }
    } stop_session{sock->stop};

    RecipeEnvParams env;
    env.target = job.request.target;
    env.recipe = job.recipe;
    env.program = s_.program;
    env.bin_dir = s_.bin_dir;
    env.config_ctx = job.request.config_ctx;
    env.root = s_.root;
    env.target_root = job.target_root;
    env.socket_path = sock->path;
    env.out_dir = job.stage;
    env.tmp_dir = job.scratch;
    env.out_final = job.out_final;
    SpawnOptions opts;
    opts.argv.push_back(job.recipe.do_file);
    opts.argv.insert(opts.argv.end(), job.request.target.args.begin(),
                     job.request.target.args.end());
    opts.program = job.recipe.do_file;
    opts.env = recipe_env(env);
    opts.dir = job.scratch;

    RecipeOutcome outcome;
    if (job.interactive) {
      auto status = run_child(std::move(opts), *session, nullptr);
      if (!status) {
        outcome.failure = status.error();
      } else if (!status->success()) {
        outcome.failure = Error(status->describe());
      }
      return outcome;
    }

    auto routing = route_output(!job.stdout_file.empty(), s_.stdout_fd, s_.stderr_fd, job.output_fd,
                                job.scratch);
    if (!routing) {
      session->recipe_exited();
      outcome.failure = routing.error();
      return outcome;
    }
    opts.std_in = StdStream::null();
    opts.std_out = routing->std_out;
    opts.std_err = routing->std_err;
    auto status = run_child(std::move(opts), *session, &*routing);
    if (!status || !status->success()) {
      outcome.failure = status ? Error(status->describe()) : status.error();
      return outcome;
    }
    if (!job.stdout_file.empty()) {
      // The recipe succeeded; what it printed could not be kept. The
      // request's recorded state stays as it was, as after a failed commit.
      auto kept =
          store_kept_stdout(routing->stdout_capture.get(), path::join(job.stage, job.stdout_file));
      if (!kept) return wrap(kept.error(), "keep standard output");
    }
    return outcome;
  }

 private:
  const ProcessRunnerSettings s_;
};

}  // namespace

std::unique_ptr<RecipeRunner> make_process_runner(ProcessRunnerSettings settings) {
  return std::make_unique<ProcessRunner>(std::move(settings));
}

}  // namespace yot
