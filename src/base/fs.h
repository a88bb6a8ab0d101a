// Small file-system helpers shared by every layer. Publishing files
// atomically is the store's job (store/atomic_fs.h); these only read,
// create directories and remove.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// The whole content of a file.
Result<std::string> read_file(const std::string& path);

// Creates a directory and its missing parents with `mode` (reduced by the
// file-creation mask). An existing directory, also one reached through a
// symbolic link, is success; an existing non-directory is an error.
Result<void> make_dirs(const std::string& path, mode_t mode = 0777);

// Whether a status query on the path succeeds (following symbolic links).
bool path_exists(const std::string& path);
// Whether the path is a real directory (not followed through a link).
bool is_real_dir(const std::string& path);

// Where temporary files, directories and sockets go: $TMPDIR when set and
// not empty, else /tmp.
std::string temp_dir();

// Removes a file, link or directory tree. A missing path is success.
Result<void> remove_all(const std::string& path);

}  // namespace yot
