/*
 * Turns archive entry names into paths below one output directory and creates files, directories
 * and links there. Names pass through strip_components and safe_join, then prepare_parent resolves
 * the parent through the links on disk, compares the result with real_ and only then creates it.
 * The entry calls share safe_dirs_, the parents that need no second resolution, so a call that
 * puts a link in place or replaces one must empty it. File content runs through one reused buffer
 * into a temporary file, and written_ carries the byte total from one file to the next.
 */
#include "archive/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/unique_fd.h"

namespace yot::archive {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr int kMaxLinkHops = 40;

Result<std::string> current_dir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return os_error("getwd", errno);
  return std::string(buf);
}

// Resolves the components `todo` starting from the resolved, existing
// directory `start` ("" for the root).
Result<std::string> resolve_from(std::string resolved, std::deque<std::string> todo,
                                 const std::string& whole) {
  // Counts links over the whole walk, not per component, so a cycle such as a -> b -> a ends with
  // ELOOP at the 41st link instead of looping forever.
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // `resolved` holds no links, so dropping its last element is the true parent: "/a/b" becomes
      // "/a", "/a" becomes "", and ".." at the root stays at the root.
      size_t slash = resolved.find_last_of('/');
      resolved.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string cand = resolved + "/" + c;
    struct stat st;
    if (::lstat(cand.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return os_error("lstat", cand, errno);
      // Nothing exists from here on: the rest is taken as it stands.
      for (const std::string& rest : todo) cand += "/" + rest;
      // Cleaning also folds any ".." in the part that does not exist, so the result can be
      // compared by prefix.
      return path::clean(cand);
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(cand);
      continue;
    }
    if (++hops > kMaxLinkHops) return os_error("resolve", whole, ELOOP);
    TRY_ASSIGN(std::string text, read_link(cand));
    // A relative link text continues from the directory holding the link, since `resolved` does
    // not yet include the link's own name. With `resolved` "/o" and a link "l" to "../x", the walk
    // goes on with "..", "x" and gives "/x". An absolute text starts again at the root.
    if (path::is_abs(text)) resolved.clear();
    std::vector<std::string_view> parts = path::split(text);
    // The link's elements go in front of what is left, because they may be links themselves and
    // must be resolved before the remaining path.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return resolved.empty() ? std::string("/") : resolved;
}

// Compares by whole elements: "/out/a" is below "/out", but "/out2" is not, because the character
// after the prefix must be a slash. Both paths must already be resolved.
bool is_below(const std::string& p, const std::string& root) {
  if (root == "/") return true;
  return p == root ||
         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// Removes a file, link or empty directory; errors are left to the next step.
void remove_entry(const std::string& p) {
  // unlink() refuses a directory with EISDIR on Linux and EPERM elsewhere. rmdir() then takes only
  // an empty one, so a populated directory survives and the caller's own link call fails.
  if (::unlink(p.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(p.c_str());
}

}  // namespace

// Leading slashes and "./" do not count as elements: "./a/b" with n = 1 gives "b". A name with too
// few elements, such as "a" with n = 1, gives an empty string, which callers treat as an entry to
// skip.
std::string strip_components(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (name.starts_with("./")) name.remove_prefix(2);
  for (int i = 0; i < n; ++i) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) return "";
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

std::string safe_join(std::string_view out_dir, std::string_view name) {
  std::string abs = "/";
  abs += name;
  return path::join(out_dir, path::clean(abs));
}

Result<std::string> resolve_path(const std::string& p) {
  std::string abs = p;
  if (!path::is_abs(p)) {
    TRY_ASSIGN(std::string cwd, current_dir());
    abs = path::join(cwd, p);
  }
  std::vector<std::string_view> parts = path::split(abs);
  return resolve_from("", std::deque<std::string>(parts.begin(), parts.end()), p);
}

Result<Extractor> Extractor::open(const std::string& out_dir, int strip, ExtractLimits limits,
                                  BeforeWritingInto before_writing_into) {
  std::string out = path::clean(out_dir);
  // The directory must exist before it is resolved, since real_ later serves as the existing
  // starting point for resolve_from.
  TRY(make_dirs(out, 0755));
  TRY_ASSIGN(std::string real, resolve_path(out));
  return Extractor(out, real, strip, limits, std::move(before_writing_into));
}

std::optional<Error> Extractor::over_limits(uint64_t so_far, uint64_t more) const {
  // `more` is compared first so that the subtraction cannot wrap, and so_far + more is never
  // formed because it could overflow. With a bound of 100 and 20 more bytes, 80 so far passes (80
  // > 80 is false) and 81 fails.
  if (more > limits_.file_bytes || so_far > limits_.file_bytes - more) {
    return Error(fmt::format("larger than {} bytes", limits_.file_bytes), ErrorCode::kTooLarge);
  }
  uint64_t total = written_ + so_far;
  if (more > limits_.total_bytes || total > limits_.total_bytes - more) {
    return Error(fmt::format("archive unpacks to more than {} bytes", limits_.total_bytes),
                 ErrorCode::kTooLarge);
  }
  return std::nullopt;
}

// Finds the part of `dir` below out_ and resolves just that part from real_. A path that does not
// match out_ by prefix is resolved in full from the root. Nothing is created or remembered here,
// so it can also vet a hard link's target directory.
Result<void> Extractor::check_inside(const std::string& dir, std::string_view stripped) {
  if (safe_dirs_.contains(dir)) return {};
  std::string resolved;
  // Joined paths start with the output directory, which is resolved once.
  std::string_view rest;
  bool below = false;
  if (dir == out_) {
    below = true;
  } else if (out_ == ".") {
    // With "." as output directory there is no prefix to cut off, so a relative path that stays
    // local counts as being below it.
    below = !path::is_abs(dir) && path::is_local(dir);
    rest = dir;
  } else if (dir.size() > out_.size() && dir.compare(0, out_.size(), out_) == 0 &&
             (dir[out_.size()] == '/' || out_ == "/")) {
    below = true;
    rest = std::string_view(dir).substr(out_.size());
  }
  if (below) {
    std::vector<std::string_view> parts = path::split(rest);
    // resolve_from writes the root as an empty string; passing "/" would build candidates that
    // start with "//".
    TRY_ASSIGN(resolved, resolve_from(real_ == "/" ? "" : real_,
                                      std::deque<std::string>(parts.begin(), parts.end()), dir));
  } else {
    TRY_ASSIGN(resolved, resolve_path(dir));
  }
  if (!is_below(resolved, real_)) {
    return Error("entry escapes root: " + std::string(stripped), ErrorCode::kInvalid);
  }
  return {};
}

Result<void> Extractor::prepare_parent(const std::string& dir, std::string_view stripped) {
  if (safe_dirs_.contains(dir)) return {};
  TRY(check_inside(dir, stripped));
  TRY(make_dirs(dir, 0755));
  // Remembered only after both the check and the creation succeeded, so a hit means the directory
  // was resolved inside and made.
  safe_dirs_.insert(dir);
  return {};
}

Result<bool> Extractor::file(std::string_view name, uint32_t perm, Source& data, uint64_t size) {
  return write_file(name, perm, data, size, false);
}

Result<bool> Extractor::file_to_end(std::string_view name, uint32_t perm, Source& data) {
  return write_file(name, perm, data, 0, true);
}

Result<bool> Extractor::write_file(std::string_view name, uint32_t perm, Source& data,
                                   uint64_t size, bool to_end) {
  std::string stripped = strip_components(name, strip_);
  if (stripped.empty()) return false;
  // A size known in advance is refused before anything is created.
  if (!to_end) {
    if (auto over = over_limits(0, size)) return std::move(*over);
  }
  std::string joined = safe_join(out_, stripped);
  std::string parent = path::dir(joined);
  TRY(prepare_parent(parent, stripped));
  // The hook runs after prepare_parent, so the directory exists, and before the temporary file is
  // opened, so a cleanup there cannot meet this call's own file.
  if (hook_ && written_dirs_.insert(parent).second) hook_(parent);
  // Drops the setuid, setgid and sticky bits an archive may ask for.
  perm &= 0777;

  // The content goes to a temporary sibling that one rename puts in place,
  // so an interrupted extraction never leaves a partial file at a final
  // name. An existing regular file keeps its permission bits; a link (never
  // written through), pipe or socket there is replaced by the rename.
  struct stat st;
  bool replace_file = false;
  if (::lstat(joined.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return os_error("open", joined, EISDIR);
    replace_file = S_ISREG(st.st_mode);
    // The rename may replace a link that a remembered directory path runs through, so the memory
    // cannot be kept.
    if (!replace_file) safe_dirs_.clear();
  } else if (errno != ENOENT) {
    return os_error("lstat", joined, errno);
  }
  std::string dest = joined + ".tmp." + tmp_suffix();
  // O_EXCL makes an already existing temporary name an error, so the data goes only into a file
  // created here.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  // The mode given to open() is reduced by the umask, so the old file's bits are set explicitly.
  if (fd >= 0 && replace_file && ::fchmod(fd, st.st_mode & 07777) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(dest.c_str());
    return os_error("chmod", dest, err);
  }
  if (fd < 0) return os_error("open", joined, errno);
  UniqueFd file(fd);
  // Gathers each failure after the open into one result, so a single place below closes and
  // removes the temporary file.
  auto copy = [&]() -> Result<void> {
    if (!buf_) buf_.reset(new char[kCopyBuffer]);
    uint64_t left = size;
    uint64_t copied = 0;
    while (to_end || left > 0) {
      size_t want = kCopyBuffer;
      if (!to_end && left < want) want = static_cast<size_t>(left);
      TRY_ASSIGN(size_t got, data.read(buf_.get(), want));
      if (got == 0) {
        if (to_end) break;
        return unexpected_end();
      }
      if (to_end) {
        // A stream of unknown size is checked chunk by chunk, after the read but before the write.
        if (auto over = over_limits(copied, got)) return std::move(*over);
      }
      TRY(write_full(fd, std::string_view(buf_.get(), got), dest));
      left -= got;
      copied += got;
    }
    // Added once the content is complete; until then over_limits counts the current file through
    // so_far.
    written_ += copied;
    // Closed before the rename, so an error reported at close keeps the file from reaching its
    // final name.
    TRY(file.close(dest));
    if (::rename(dest.c_str(), joined.c_str()) != 0) {
      return os_error("rename", dest + " " + joined, errno);
    }
    return {};
  };
  auto copied = copy();
  if (!copied) {
    (void)file.close(dest);
    ::unlink(dest.c_str());
    return copied.error();
  }
  return true;
}

Result<void> Extractor::dir(std::string_view name, uint32_t perm) {
  std::string stripped = strip_components(name, strip_);
  if (stripped.empty()) return {};
  std::string joined = safe_join(out_, stripped);
  if (joined == out_) return {};  // the output directory itself exists
  TRY(prepare_parent(path::dir(joined), stripped));
  // The owner keeps full access so that later entries can be created inside: 0555 becomes 0755.
  return make_dirs(joined, (perm & 0777) | 0700);
}

// The link text is stored as given, even if it points outside. It matters when a later entry's
// parent runs through the link, and check_inside resolves it then.
Result<void> Extractor::symlink(std::string_view name, const std::string& text) {
  std::string stripped = strip_components(name, strip_);
  if (stripped.empty()) return {};
  std::string joined = safe_join(out_, stripped);
  TRY(prepare_parent(path::dir(joined), stripped));
  // remove_entry may replace a remembered empty directory with this link. Were "out/d" still
  // remembered, a later "d/x" would be written through the link without a check.
  safe_dirs_.clear();
  remove_entry(joined);
  if (::symlink(text.c_str(), joined.c_str()) != 0) {
    return os_error("symlink", text + " " + joined, errno);
  }
  return {};
}

Result<void> Extractor::hardlink(std::string_view name, std::string_view target) {
  std::string stripped = strip_components(name, strip_);
  if (stripped.empty()) return {};
  // The target names another entry of the archive, so it loses the same leading elements as the
  // name.
  std::string target_stripped = strip_components(target, strip_);
  if (target_stripped.empty()) return {};
  std::string joined = safe_join(out_, stripped);
  std::string target_joined = safe_join(out_, target_stripped);
  TRY(check_inside(path::dir(joined), stripped));
  // Both directories are checked before prepare_parent creates anything, so a refused target
  // leaves no new directories behind.
  TRY(check_inside(path::dir(target_joined), stripped));
  TRY(prepare_parent(path::dir(joined), stripped));
  // A link to itself would only remove the file it names.
  if (target_joined == joined) return {};
  safe_dirs_.clear();
  remove_entry(joined);
  // No AT_SYMLINK_FOLLOW: a link in the target's place is linked itself,
  // never the file it points to.
  if (::linkat(AT_FDCWD, target_joined.c_str(), AT_FDCWD, joined.c_str(), 0) != 0) {
    return os_error("link", target_joined + " " + joined, errno);
  }
  return {};
}

}  // namespace yot::archive
