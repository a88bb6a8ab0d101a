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

// `abs` is a directory reached by the walk; the root may be a symbolic link,
// any directory below it is not followed.
Result<void> walk_dir(const std::string& abs, bool is_root, std::string& rel,
                      const WalkVisitor& visit) {
  TRY_ASSIGN(std::vector<DirEntry> children, read_dir_sorted(abs, is_root));
  for (const DirEntry& c : children) {
    size_t mark = rel.size();
    if (!rel.empty()) rel += '/';
    rel += c.name;
    TRY_ASSIGN(WalkAction action, visit(WalkEntry{rel, c.kind}));
    if (c.kind == EntryKind::kDir && action != WalkAction::kSkipDir) {
      TRY(walk_dir(abs + "/" + c.name, false, rel, visit));
    }
    rel.resize(mark);
  }
  return {};
}

}  // namespace

Result<void> walk_sorted(std::string_view root, const WalkVisitor& visit) {
  std::string rel;
  return walk_dir(std::string(root), true, rel, visit);
}

Result<std::vector<DirEntry>> read_dir_sorted(std::string_view dir, bool follow_link) {
  std::string path(dir);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return os_error("open", path, errno);
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return os_error("open", path, errno);
  fd.release();  // closedir closes it now
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    switch (e->d_type) {
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_DIR: kind = EntryKind::kDir; break;
      case DT_LNK: kind = EntryKind::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
