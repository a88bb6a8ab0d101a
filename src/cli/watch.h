// The file-system side of watch mode: an inotify notifier that watches a
// set of directories across passes, and the rule for which of its events
// ask for another pass.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "engine/watch_paths.h"

namespace yot {

// Whether an inotify event (its mask, and the name of the entry it
// concerns, empty for the directory itself) in a directory watched as
// `dir` asks for a pass. The directory itself removed or moved always
// does. In a directory watched whole, creations, writes, removals and
// renames of any entry do, attribute changes do not, and neither do hidden
// files ("." first), editor backups ("~" last) and swap files (".swp"
// last). In a directory watched on the way to glob bases, only creating,
// removing or renaming one of the `toward` entries does, and any change of
// an entry whose name matches one of the `matching` patterns.
bool is_relevant_event(const DirWatch& dir, std::string_view name, uint32_t mask);

// A file by identity, so that a write to it is known whatever path it was
// opened by.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The regular files that this process's standard output and standard
// error are written to, if any (a log redirected into the project).
std::vector<FileId> own_output_files();

// A notifier kept from one pass to the next, so that what changes while a
// pass runs is still there to see when it ends.
//
// Threads: one thread uses a Watcher. Failure: an error of the notifier
// ("watcher error: <reason>", "watcher closed") leaves it unusable.
class Watcher {
 public:
  // Writes to the files `ignored` never count (the process's own output
  // files: each pass writes to them). Errors: "create watcher: <reason>".
  static Result<Watcher> create(std::vector<FileId> ignored);

  // Makes `dirs` the watched set: new directories get a watch (also those
  // that could not be watched before, and those whose watch ended when
  // they went away), directories left out lose theirs. A directory that
  // does not exist is skipped silently, one that cannot be watched for
  // another reason with the line "watch: cannot watch <dir>: <reason>".
  // Events queued before the call are judged by the set before it.
  void watch(const WatchDirs& dirs);

  // The directories that have a watch now, each with what counts there.
  WatchDirs watching() const;

  // Reads the events queued so far without waiting: whether any of them
  // asks for a pass.
  Result<bool> take_events();

  // Announces "watching N directories..." on standard error (N counts the
  // set given to watch(), watchable or not), waits for an event that asks
  // for a pass unless `changed` says there was one already, then returns
  // once 50 milliseconds have passed without any event, so a burst of
  // changes (an editor saving) becomes one pass.
  Result<void> wait_for_change(bool changed);

 private:
  struct Entry {
    std::string dir;
    DirWatch how;
  };

  Watcher(UniqueFd fd, std::vector<FileId> ignored)
      : fd_(std::move(fd)), ignored_(std::move(ignored)) {}

  // Reads one batch of events (waiting for one if none is queued): whether
  // any asks for a pass.
  Result<bool> read_events();
  // Whether the write that `mask` reports went to one of the ignored files.
  bool to_ignored_file(const std::string& path, uint32_t mask) const;
  // Waits up to `millis` for an event; false when none came.
  Result<bool> wait_readable(int millis) const;

  UniqueFd fd_;
  std::vector<FileId> ignored_;
  std::map<int, Entry> entries_;    // by watch descriptor
  std::map<std::string, int> wds_;  // the watched directories' descriptors
  size_t wanted_ = 0;               // directories given to watch()
};

}  // namespace yot
