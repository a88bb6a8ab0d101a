// Synthetic file trees for the store and glob benchmarks, created once per
// process below $YOT_BENCH_DIR, $TMPDIR or /tmp and removed at exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace yot::bench {

// A fresh scratch directory for this process, removed at exit.
inline const std::string& scratch_root() {
  static const std::string root = [] {
    const char* base = std::getenv("YOT_BENCH_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string tmpl = std::string(base) + "/yot-bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    static std::string to_remove = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(to_remove, ec);
    });
    return tmpl;
  }();
  return root;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 ||
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// Writes `dirs` directories of `per_dir` files each below `root`, nested
// two levels (d<i/10>/d<i>/f<j>.c or .h). File sizes are spread between 64
// bytes and 16 KiB (about 8 KiB on average) with distinct contents when
// `max_size` is 16384; every tenth file is executable.
inline void make_tree(const std::string& root, int dirs, int per_dir, size_t max_size) {
  uint64_t rng = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  std::string content;
  for (int d = 0; d < dirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d / 10) + "/d" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < per_dir; ++f) {
      size_t size = max_size == 0 ? 0 : 64 + next() % (max_size - 63);
      content.resize(size);
      for (size_t i = 0; i < size; i += 8) {
        uint64_t v = next();
        for (size_t k = 0; k < 8 && i + k < size; ++k)
          content[i + k] = static_cast<char>(v >> (8 * k));
      }
      std::string name = dir + "/f" + std::to_string(f) + (f % 2 == 0 ? ".c" : ".h");
      write_file(name, content, f % 10 == 0 ? 0755 : 0644);
    }
  }
}

}  // namespace yot::bench
