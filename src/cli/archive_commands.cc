// `yot ar` and `yot unar`: the archive tools. Both are self-contained
// commands that need no project and no engine, so they also run inside
// recipes unchanged. Their errors are printed as "yot ar: ..." and
// "yot unar: ..." lines of their own, not through the logger.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/io.h"
#include "archive/tar_writer.h"
#include "archive/unarchive.h"
#include "base/error.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "cli/command_handlers.h"
#include "store/atomic_fs.h"
#include "store/sweep.h"

namespace yot {
namespace {

constexpr std::string_view kArUsage =
    "usage: yot ar -o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]\n"
    "\n"
    "Writes a gzip-compressed tar archive of the paths listed in the manifest,\n"
    "one path per line; -T - reads the list from standard input. The archive\n"
    "depends only on the listed names, kinds, contents and execute bits:\n"
    "entries are sorted by name, owner fields are zeroed (no user or group\n"
    "names), modes are normalized to 0644 or 0755 (by the execute bit), every\n"
    "entry carries the modification time given with -m, and the gzip header\n"
    "holds no time or file name. Symbolic links are kept as links; a listed\n"
    "directory becomes one entry with mode 0755 (its contents only when they\n"
    "are listed too); other special files are skipped.\n"
    "\n"
    "options:\n"
    "  -o string  output path (required)\n"
    "  -T string  file list, one path per line; '-' for stdin (required)\n"
    "  -m int     mtime (unix epoch) stamped on every entry (default 0)\n"
    "  -C string  chdir into this directory before reading entries\n";

constexpr std::string_view kUnarUsage =
    "usage: yot unar [-C dir] [--strip-components=N] <archive> [out_dir]\n"
    "\n"
    "Extracts an archive into out_dir (default: the current directory),\n"
    "recognizing the format from the file's first bytes, whatever its name:\n"
    "tar (plain, or compressed with gzip, bzip2, xz or Zstandard), zip, Unix\n"
    "ar, apk (several gzip members, each a tar stream) and deb (the files of\n"
    "its data.tar member). No entry is written outside out_dir, also not\n"
    "through symbolic links.\n"
    "\n"
    "options:\n"
    "  -C dir                      output directory (the same as out_dir)\n"
    "  -s N, --strip-components N  strip N leading path elements from every name\n"
    "  --strip-components=N        the same\n"
    "  -h, --help                  show this text\n";

void err_line(std::string_view text) { write_all(STDERR_FILENO, text); }

int ar_fail(const Error& e) {
  err_line("yot ar: " + e.message() + "\n");
  return 1;
}

int unar_fail(std::string_view text) {
  err_line("yot unar: " + std::string(text) + "\n");
  return 1;
}

// A signed decimal integer (an optional sign, then digits), or nothing.
std::optional<int64_t> parse_int64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A non-negative decimal count that fits an int, or nothing.
std::optional<int> parse_count(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return std::nullopt;
  }
  return static_cast<int>(v);
}

}  // namespace

int cmd_ar(const std::vector<std::string>& args) {
  std::string out, manifest, dir;
  int64_t mtime = 0;
  // Single-dash options in the usual style: -o X, -o=X (also with two
  // dashes); the first word that is not an option ends them.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (CutResult kv = cut(a, '='); kv.found) {
      value = kv.after;
      a = kv.before;
    }
    if (a == "h" || a == "help") {
      err_line(kArUsage);
      return 0;
    }
    if (a != "o" && a != "T" && a != "m" && a != "C") {
      err_line(fmt::format("flag provided but not defined: -{}\n", a));
      err_line(kArUsage);
      return 2;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err_line(fmt::format("flag needs an argument: -{}\n", a));
        err_line(kArUsage);
        return 2;
      }
      value = args[++i];
    }
    if (a == "o") {
      out = *value;
    } else if (a == "T") {
      manifest = *value;
    } else if (a == "C") {
      dir = *value;
    } else {
      std::optional<int64_t> m = parse_int64(*value);
      if (!m) {
        err_line(fmt::format("invalid value {} for flag -m: parse error\n", quote(*value)));
        err_line(kArUsage);
        return 2;
      }
      mtime = *m;
    }
  }
  if (out.empty() || manifest.empty()) {
    err_line(kArUsage);
    return 2;
  }
  // The manifest is read from where the command started, before -C.
  auto names = archive::read_manifest(manifest);
  if (!names) return ar_fail(names.error());
  int dir_fd = AT_FDCWD;
  UniqueFd dir_handle;
  if (!dir.empty()) {
    // Entries and the output are taken relative to -C through a directory
    // descriptor; the process's own working directory never changes.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ar_fail(os_error("chdir", dir, errno));
    dir_handle.reset(fd);
    dir_fd = fd;
  }
  auto written = archive::write_deterministic_tar_gz(dir_fd, out, std::move(*names), mtime);
  if (!written) return ar_fail(written.error());
  return 0;
}

int cmd_unar(const std::vector<std::string>& args) {
  std::optional<std::string> c_dir;
  int strip = 0;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      err_line(kUnarUsage);
      return 0;
    }
    if (a == "-C") {
      if (i + 1 >= args.size()) return unar_fail("-C requires a directory argument");
      c_dir = args[++i];
    } else if (a == "-s" || a == "--strip-components") {
      if (i + 1 >= args.size()) return unar_fail(a + " requires a number");
      std::optional<int> n = parse_count(args[++i]);
      if (!n) return unar_fail(fmt::format("{}: invalid count {}", a, quote(args[i])));
      strip = *n;
    } else if (a.starts_with("--strip-components=")) {
      std::string_view v = std::string_view(a).substr(19);
      std::optional<int> n = parse_count(v);
      if (!n) return unar_fail(fmt::format("invalid --strip-components value {}", quote(v)));
      strip = *n;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    err_line(kUnarUsage);
    return 1;
  }
  std::string out_dir = ".";
  if (positional.size() == 2) {
    if (c_dir && *c_dir != positional[1]) {
      return unar_fail("out_dir given both positionally and via -C");
    }
    out_dir = positional[1];
  } else if (c_dir) {
    out_dir = *c_dir;
  }
  // A killed extraction leaves its temporary file beside the file it was
  // writing, under a name that carries its process id; the next extraction
  // into the same directory removes it once that process is gone. No
  // minimum age: nothing else would ever look there, and a temporary name
  // of a live process is kept.
  auto done = archive::unarchive(positional[0], out_dir, strip, {}, [](const std::string& dir) {
    (void)sweep_orphans(dir, 1, std::chrono::seconds(0), tmp_sibling_owner);
  });
  if (!done) return unar_fail(done.error().message());
  return 0;
}

}  // namespace yot
