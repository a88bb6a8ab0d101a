// Small file-system helpers shared by every layer. Publishing files
// atomically is the store's job (store/atomic_fs.h); these only read,
// write to open descriptors, create directories and remove.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// The whole content of a file.
Result<std::string> read_file(const std::string& path);
// The whole content of a regular file of at most `max_bytes` bytes, for
// files named by outside input: anything else fails before it is read
// ("<path>: not a regular file"), a longer one once the limit is passed
// ("<path>: larger than <max_bytes> bytes").
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. A failed
// write is "write <name>: ..."; part of the bytes may have been written.
Result<void> write_full(int fd, std::string_view bytes, std::string_view name);

// Whether a file's mode lets anyone run it: the execute bit a tree
// manifest records ("x").
inline bool is_executable(mode_t mode) { return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

// Creates a directory and its missing parents with `mode` (reduced by the
// file-creation mask). An existing directory, also one reached through a
// symbolic link, is success; an existing non-directory is an error.
Result<void> make_dirs(const std::string& path, mode_t mode = 0777);

// Whether a status query on the path succeeds (following symbolic links).
bool path_exists(const std::string& path);
// Whether the path is a real directory (not followed through a link).
bool is_real_dir(const std::string& path);
// The absolute path with every symbolic link resolved; the path must exist.
Result<std::string> real_path(const std::string& path);
// The text of the symbolic link at `path` ("readlink <path>: ..." when it is
// none or cannot be read).
Result<std::string> read_link(const std::string& path);

// Where temporary files, directories and sockets go: $TMPDIR when set and
// not empty, else /tmp.
std::string temp_dir();

// The suffix of a temporary sibling name, unique in the process and across
// processes: N "." P, where N counts the calls of this process from 1, in
// base 36 with lowercase letters, and P is the process identifier in
// decimal. The tenth suffix of process 4242 is "a.4242". Thread-safe; a
// forked child uses its own identifier.
std::string tmp_suffix();

// Removes a file, link or directory tree. A missing path is success.
Result<void> remove_all(const std::string& path);

}  // namespace yot
