#include "e2e_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace yot::e2e {

const char* yot_binary() { return YOT_BINARY; }

void E2eTest::SetUp() {
  std::string tmpl = path::join(::testing::TempDir(), "yot-e2e-XXXXXX");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "mkdtemp " << tmpl;
  // The temporary directory itself may lie below a link (/tmp often does):
  // resolve it so that real_root() is the path the program sees.
  char* resolved = ::realpath(tmpl.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  base_ = resolved;
  ::free(resolved);
  real_ = base_ + "/real";
  link_ = base_ + "/link";
  scratch_ = base_ + "/scratch";
  ASSERT_TRUE(make_dirs(real_));
  ASSERT_TRUE(make_dirs(scratch_));
  ASSERT_EQ(::symlink("real", link_.c_str()), 0);
}

void E2eTest::TearDown() {
  if (!base_.empty()) (void)remove_all(base_);
}

void E2eTest::write(std::string_view rel, std::string_view content, mode_t mode) {
  std::string p = path::join(link_, rel);
  auto made = make_dirs(path::dir(p));
  ASSERT_TRUE(made) << made.error().message();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << p;
  write_all(fd, content);
  ::fchmod(fd, mode);
  ::close(fd);
}

void E2eTest::write_recipe(std::string_view rel, std::string_view content) {
  write(rel, content, 0755);
}

void E2eTest::mkdir(std::string_view rel) {
  auto made = make_dirs(path::join(link_, rel));
  ASSERT_TRUE(made) << made.error().message();
}

void E2eTest::symlink(std::string_view target, std::string_view rel) {
  std::string p = path::join(link_, rel);
  auto made = make_dirs(path::dir(p));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << p;
}

RunResult E2eTest::run(const std::vector<std::string>& args, const RunOptions& opts) {
  RunResult result;
  std::string cwd = opts.cwd.empty()         ? link_
                    : path::is_abs(opts.cwd) ? opts.cwd
                                             : path::join(link_, opts.cwd);

  std::vector<std::string> env;
  for (std::string& item : current_environment()) {
    if (!item.starts_with("YOT_") && !item.starts_with("PWD=")) env.push_back(std::move(item));
  }
  env.push_back("PWD=" + cwd);
  env = with_env(std::move(env), opts.env);

  int n = runs_++;
  std::string out_path = fmt::format("{}/run{}.out", base_, n);
  std::string err_path = fmt::format("{}/run{}.err", base_, n);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    ADD_FAILURE() << "cannot create output files in " << base_;
    return result;
  }

  SpawnOptions spawn;
  spawn.argv = {"yot"};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.program = yot_binary();
  spawn.env = std::move(env);
  spawn.dir = cwd;
  spawn.std_in = StdStream::null();
  spawn.std_out = StdStream::fd(out);
  spawn.std_err = StdStream::fd(err);
  auto pid = spawn_process(spawn);
  ::close(out);
  ::close(err);
  if (!pid) {
    ADD_FAILURE() << pid.error().message();
    return result;
  }
  auto status = wait_process(*pid);
  if (!status) {
    ADD_FAILURE() << status.error().message();
    return result;
  }
  result.status = *status;
  result.out = read_file(out_path).value_or("");
  result.err = read_file(err_path).value_or("");
  return result;
}

}  // namespace yot::e2e
