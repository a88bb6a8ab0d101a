// Reading zip archives through their central directory (the local headers
// only locate each entry's data): stored and deflated entries, Zip64 sizes
// and offsets, data prepended to the archive (self-extracting stubs), and
// a CRC-32 and length check of every entry. Unix permission bits are
// honoured; entries recorded as symbolic links are written as regular files
// holding the link text, so a zip never creates a link.
#pragma once

#include <string>

#include "archive/extractor.h"

namespace yot::archive {

// Extracts the zip at `path` in central-directory order. Errors:
// "zip: not a valid zip file", "zip: <name>: checksum error",
// "zip: <name>: unsupported compression method <m>", "zip: <name>:
// encrypted entries are not supported", and read and write errors.
Result<void> extract_zip(const std::string& path, Extractor& out);

}  // namespace yot::archive
