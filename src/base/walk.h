// Directory walks in byte-wise order of names, the order every listing and
// walk of this system uses so that results never depend on the file system.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

enum class EntryKind { kFile, kDir, kSymlink, kOther };

struct WalkEntry {
  std::string_view rel;  // path relative to the walk's root, "/"-separated
  EntryKind kind;        // the entry's own kind; symbolic links are not followed
};

enum class WalkAction { kContinue, kSkipDir };

using WalkVisitor = std::function<Result<WalkAction>(const WalkEntry&)>;

// Visits every entry below `root` depth first, parents before children, the
// names of each directory in byte-wise order; the root itself is not
// visited. Symbolic links are reported, never followed. Returning kSkipDir
// for a directory skips its contents. The first error (a directory that
// cannot be read, or one the visitor returns) ends the walk.
Result<void> walk_sorted(std::string_view root, const WalkVisitor& visit);

// One entry of a directory: its name and its own kind (a symbolic link is
// kSymlink, never what it points to).
struct DirEntry {
  std::string name;
  EntryKind kind;
};

// The entries of one directory, sorted byte-wise by name, without "." and
// "..". With `follow_link` false, a `dir` that is itself a symbolic link is
// an error ("open <dir>: not a directory") rather than the directory it
// points to.
Result<std::vector<DirEntry>> read_dir_sorted(std::string_view dir, bool follow_link = true);

// The names in a directory, sorted byte-wise, without "." and "..".
Result<std::vector<std::string>> list_dir_sorted(std::string_view dir);

}  // namespace yot
