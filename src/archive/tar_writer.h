// The deterministic tar.gz writer behind `yot ar`: the archive's bytes
// depend only on the listed names, the entries' kinds, contents and execute
// bits, and one chosen modification time. Owners are zeroed, modes
// normalised (0644, 0755, links 0777), headers are plain USTAR and the gzip
// header carries no time or name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot::archive {

// The manifest: the file at `path`, or standard input for "-". Trailing
// newlines go, the rest is split at "\n" and empty lines are dropped; lines
// are otherwise kept exactly (no trimming of spaces or carriage returns).
Result<std::vector<std::string>> read_manifest(const std::string& path);

// One USTAR header block (512 bytes) for an entry. Errors name the field
// USTAR cannot hold ("name does not fit a USTAR header", ...).
Result<void> format_ustar_header(char* block, std::string_view name, char type, uint32_t mode,
                                 uint64_t size, int64_t mtime, std::string_view link);

// Writes `out` (relative names are taken below dir_fd) as a gzip-compressed
// tar of the entries `names` (sorted here, duplicates kept, empty names
// skipped), each read below dir_fd without following a final symbolic link.
// The data is written to out ".tmp" first and renamed over `out`; after a
// failure the temporary file is removed and `out` is untouched. Entry errors
// read "<name>: <cause>".
Result<void> write_deterministic_tar_gz(int dir_fd, const std::string& out,
                                        std::vector<std::string> names, int64_t mtime);

}  // namespace yot::archive
