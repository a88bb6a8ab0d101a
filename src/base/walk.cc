#include "base/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace yot {
namespace {

struct Child {
  std::string name;
  EntryKind kind;
};

EntryKind kind_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kDir;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

// Reads the directory open at `fd` (taking ownership) into sorted children.
// `path` is only used for messages.
Result<std::vector<Child>> read_children(int fd, const std::string& path) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return os_error("open", path, err);
  }
  std::vector<Child> out;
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
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

Result<void> walk_dir(int fd, const std::string& abs, std::string& rel, const WalkVisitor& visit) {
  TRY_ASSIGN(std::vector<Child> children, read_children(fd, abs));
  for (const Child& c : children) {
    size_t mark = rel.size();
    if (!rel.empty()) rel += '/';
    rel += c.name;
    TRY_ASSIGN(WalkAction action, visit(WalkEntry{rel, c.kind}));
    if (c.kind == EntryKind::kDir && action != WalkAction::kSkipDir) {
      std::string child_abs = abs + "/" + c.name;
      int child = ::open(child_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return os_error("open", child_abs, errno);
      TRY(walk_dir(child, child_abs, rel, visit));
    }
    rel.resize(mark);
  }
  return {};
}

}  // namespace

Result<void> walk_sorted(std::string_view root, const WalkVisitor& visit) {
  std::string abs(root);
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("open", abs, errno);
  std::string rel;
  return walk_dir(fd, abs, rel, visit);
}

Result<std::vector<std::string>> list_dir_sorted(std::string_view dir) {
  std::string path(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("open", path, errno);
  TRY_ASSIGN(std::vector<Child> children, read_children(fd, path));
  std::vector<std::string> names;
  names.reserve(children.size());
  for (Child& c : children) names.push_back(std::move(c.name));
  return names;
}

}  // namespace yot
