/*
 * Lists directories in name order and walks a tree depth first, calling the visitor for a
 * directory before its contents. Each level on the stack holds a complete listing, so no directory
 * stream stays open while the visitor runs. The first error, from the visitor or from reading a
 * directory, ends the walk.
 */
#include "base/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace yot {
namespace {

EntryKind kind_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDir;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

// One directory being walked: its children and the next one to visit.
struct Level {
  std::string abs;
  std::vector<DirEntry> children;
  size_t next = 0;
  size_t rel_mark = 0;  // the length of `rel` naming this directory
};

}  // namespace

Result<void> walk_sorted(std::string_view root, const WalkVisitor& visit) {
  // An explicit stack rather than recursion: trees from outside (a
  // project's sources, an archive) can be deep, and walks run on threads
  // with small stacks. Only the root may be a symbolic link.
  std::string rel;
  std::vector<Level> stack;
  TRY_ASSIGN(std::vector<DirEntry> top, read_dir_sorted(root, /*follow_link=*/true));
  stack.push_back(Level{std::string(root), std::move(top), 0, 0});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.children.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& c = level.children[level.next++];
    // Cuts rel back to this directory's own path: after "a/b/c", the next child "d" of "a" finds
    // rel_mark 1 and rel becomes "a/d".
    rel.resize(level.rel_mark);
    if (!rel.empty()) rel += '/';
    rel += c.name;
    TRY_ASSIGN(WalkAction action, visit(WalkEntry{rel, c.kind}));
    if (c.kind != EntryKind::kDir || action == WalkAction::kSkipDir) continue;
    std::string abs = level.abs + "/" + c.name;
    TRY_ASSIGN(std::vector<DirEntry> children, read_dir_sorted(abs, /*follow_link=*/false));
    // The push may reallocate the stack and leave level dangling, so it must not be used after
    // this; the loop fetches it again.
    stack.push_back(Level{std::move(abs), std::move(children), 0, rel.size()});
  }
  return {};
}

Result<std::vector<DirEntry>> read_dir_sorted(std::string_view dir, bool follow_link) {
  std::string path(dir);
  // Without follow_link, a directory replaced by a symbolic link after it was listed fails to open
  // instead of leading the walk elsewhere.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return os_error("open", path, errno);
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return os_error("open", path, errno);
  fd.release();  // closedir closes it now
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_DIR: kind = EntryKind::kDir; break;
      case DT_LNK: kind = EntryKind::kSymlink; break;
      // Some file systems do not report a type here. The lookup does not follow links, so a link
      // is still listed as a link.
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Saved first, because closedir may change errno.
          int err = errno;
          closedir(d);
          return os_error("lstat", path + "/" + std::string(name), err);
        }
        kind = kind_from_mode(st.st_mode);
        break;
      }
      default: kind = EntryKind::kOther; break;
    }
    out.push_back({std::string(name), kind});
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return os_error("readdir", path, err);
  // Orders names by byte value, independent of the locale and of the order readdir gave.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> list_dir_sorted(std::string_view dir) {
  TRY_ASSIGN(std::vector<DirEntry> children, read_dir_sorted(dir));
  std::vector<std::string> names;
  names.reserve(children.size());
  for (DirEntry& c : children) names.push_back(std::move(c.name));
  return names;
}

}  // namespace yot
