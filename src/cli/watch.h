// The file-system side of watch mode: waiting, with inotify, until
// something changes in the directories of a set of watched paths.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// Whether an inotify event (its mask and the path it names) asks for a
// rebuild: creations, writes, removals and renames do, attribute changes
// do not, and neither do hidden files ("." first), editor backups ("~"
// last) and swap files (".swp" last). The path need not be watched
// itself: any new or changed file in a watched directory counts.
bool is_relevant_event(std::string_view path, uint32_t mask);

// Watches the directories of `paths` (a directory itself, the parent of
// anything else), announces "watching N directories..." on standard error,
// and returns once a relevant change has happened and 50 milliseconds
// have passed without further events, so a burst of changes (an editor
// saving) becomes one rebuild. Directories that do not exist are skipped;
// one that cannot be watched for another reason is reported and skipped.
// Errors: "create watcher: <reason>", "watcher error: <reason>",
// "watcher closed".
Result<void> watch_until_change(const std::set<std::string>& paths);

}  // namespace yot
