// Helpers for unit tests (test binaries only): a temporary directory that
// removes itself, small file writers that fail the test on error, and a
// scoped environment variable.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace yot::testing_util {

// A fresh directory below the test framework's temporary directory, removed
// with everything in it when the object goes away. `path()` is absolute and
// clean.
class TempDir {
 public:
  TempDir() : TempDir(::testing::TempDir()) {}
  // The same below `parent`.
  explicit TempDir(const std::string& parent) {
    std::string tmpl = path::join(parent, "yot-test-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    }
    path_ = tmpl;
  }
  ~TempDir() { (void)remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The absolute path of `rel` inside the directory.
  std::string operator/(std::string_view rel) const { return path::join(path_, rel); }

  // Writes `content` to `rel` (parents created) with the given mode.
  void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const {
    std::string p = *this / rel;
    auto made = make_dirs(path::dir(p));
    ASSERT_TRUE(made) << made.error().message();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << "open " << p;
    write_all(fd, content);
    ::fchmod(fd, mode);
    ::close(fd);
  }

  void mkdir(std::string_view rel) const {
    auto made = make_dirs(*this / rel);
    ASSERT_TRUE(made) << made.error().message();
  }

  // Creates a symbolic link at `rel` (parents created) holding `target`.
  void symlink(std::string_view target, std::string_view rel) const {
    auto made = make_dirs(path::dir(*this / rel));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(::symlink(std::string(target).c_str(), (*this / rel).c_str()), 0) << rel;
  }

 private:
  std::string path_;
};

// Sets (or, for nullptr, unsets) an environment variable for its scope and
// restores the old state afterwards. Tests that use it must not run on
// several threads at once.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace yot::testing_util
