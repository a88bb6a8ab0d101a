// What watch mode watches: the directories where a change can alter what
// the targets' recorded builds read, each with how much of it counts, and
// the recorded inputs behind them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace yot {

// How one directory is watched.
struct DirWatch {
  // Every entry counts: the directory holds a source or a glob's match, or
  // is a glob's base directory.
  bool whole = false;
  // Otherwise only these entries count, and only as they are created,
  // removed or renamed: the next elements on the way down to glob base
  // directories (or to the one path a pattern without wildcards names). A
  // file written beside them changes nothing recorded.
  std::set<std::string> toward = {};
  // And entries whose names match one of these shell patterns count for
  // every change: the base of a glob whose wildcards are all in its last
  // element ("src/*.c"), where a file of another name is not read.
  std::set<std::string> matching = {};

  // Takes in what `other` watches too.
  void merge(const DirWatch& other);
  // Whether a watch like this one sees every event that `need` asks for.
  bool covers(const DirWatch& need) const;
  bool operator==(const DirWatch&) const = default;
};

// Directories by absolute path.
using WatchDirs = std::map<std::string, DirWatch>;

// A recorded source or glob behind the watched directories.
struct WatchedInput {
  std::string hash;  // the content or glob hash recorded
  // The watches that see it change: a source's directory; a glob's base,
  // the directories of its matches and the way down to the base.
  WatchDirs needs;
};

// What the targets' records say to watch.
struct WatchSet {
  WatchDirs dirs;  // every input's needs together
  // The recorded inputs in the watched scope, by path and by pattern.
  std::map<std::string, WatchedInput> sources;
  std::map<std::string, WatchedInput> globs;
};

// The watch set of the targets' recorded builds (transitively where deep
// build info exists): the directory of every source, the base directory of
// every glob with the directories of its current matches, and, within the
// project, the ancestors of each base up to the project root, each for the
// way down to the base only. A pattern without wildcards (such as a recipe
// candidate that did not exist) matches one path at most: the way down to
// that path is watched instead of its directory. Nothing inside the build
// or output-link directory is included, nor any ancestor of the project
// root. A target never built adds nothing.
WatchSet watch_set(Engine& engine, const std::vector<Target>& targets);

// Adds the directories of `more` to `dirs`.
void merge_watch_dirs(WatchDirs& dirs, const WatchDirs& more);

// The directory whose watch sees a path change: the path itself when it is
// a directory, else the directory holding it.
std::string watch_dir_of(const std::string& path);

// A recorded input of `set` that was not under watch while the last pass
// ran (`live`, the watches then, does not cover its needs) and that
// differs now from its record: its path or pattern; none when every such
// input is as recorded. Watched inputs are left out: their changes were
// seen as they happened, and their records may lag (a deep-trace hit does
// not rewrite them), so comparing them could start pass after pass. Reads
// through the engine's input caches, which must have been cleared since
// the pass.
std::optional<std::string> unwatched_change(Engine& engine, const WatchSet& set,
                                            const WatchDirs& live);

}  // namespace yot
