// Helpers for the store's unit tests: a temporary directory that removes
// itself, and small file utilities that fail the test on error.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/walk.h"

namespace yot::testing {

class TempDir {
 public:
  TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/yot-store-test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes a file (creating parents) and sets its permission bits.
inline void write(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string read(const std::string& path) {
  auto r = read_file(path);
  EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

// Permission bits of an entry, not following a link; -1 when it is missing.
inline int mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Names in a directory, sorted; empty when it cannot be listed.
inline std::vector<std::string> names(const std::string& dir) {
  auto r = list_dir_sorted(dir);
  return r ? *r : std::vector<std::string>{};
}

}  // namespace yot::testing
