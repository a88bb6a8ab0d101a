// The content hashes of files, kept across processes in one file below the
// build directory and keyed by what a status query tells about each file:
// device, inode, size, and modification and status-change times to the
// nanosecond. A file whose status still matches its entry is not read
// again, so a build that finds its sources unchanged stats them instead of
// hashing their bytes.
//
// An entry must never stand for content the file no longer has. Writing a
// file moves its status-change time, which nobody can set back, so any
// change after an entry was taken shows in the status, with one exception:
// a change within the same tick of the file system's clock as the moment
// the file was read leaves the times as they were. Hence the racy rule: an
// entry is recorded only when both times of the file are safely older than
// the moment its hashing began (by a margin above any file-system timestamp
// granularity); a file modified just before, or stamped in the future by a
// clock that stepped back, is hashed every time until it has aged.
//
// The file is a log: a header, then records, each with its length and a
// checksum, later records superseding earlier ones for the same path.
// Processes append what they learned, under an exclusive lock on a sibling
// lock file, with one write; a record that fails its checksum ends the
// reading (what follows cannot be trusted to be framed right) and the next
// save rewrites the file whole, as it does for a file with another header
// or one mostly made of superseded records. The rewrite merges what the
// file holds by then, so no process loses another's entries.
//
// Thread safety: hash_file may be called from any number of threads at
// once; save from any thread, also while others hash.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"

namespace yot {

// What a status query says about a file's identity and content.
struct FileStatus {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  static FileStatus of(const struct stat& st);
  bool operator==(const FileStatus&) const = default;
};

class StatHashCache {
 public:
  // The realtime clock in nanoseconds since the epoch; tests move it.
  using Clock = std::function<int64_t()>;

  // Entries live in `file`; nothing is read before the first hash_file.
  explicit StatHashCache(std::string file, Clock clock = {});
  StatHashCache(const StatHashCache&) = delete;
  StatHashCache& operator=(const StatHashCache&) = delete;

  // The file's content hash, following symbolic links: from its entry when
  // the status matches, else read and hashed. Errors are those of hash_file
  // (store/hash.h). `mode`, when given, receives the file's mode bits.
  Result<std::string> hash_file(const std::string& path, mode_t* mode = nullptr);

  // Writes the entries recorded since the last save; a file that was
  // damaged, foreign or mostly superseded is rewritten whole. Nothing is
  // written when there is nothing new. A failure loses only speed.
  Result<void> save();

  // How many files hash_file read (entries spare the others).
  size_t files_read() const { return files_read_.load(); }

 private:
  struct Entry {
    FileStatus status;
    std::string_view hash;
    std::string_view record;  // the encoded record, for rewriting the file
  };

  void load();
  // Parses records after the header into `into`, later ones replacing
  // earlier ones, and counts them; whether all of them were sound.
  bool parse_records(std::string_view bytes, std::unordered_map<std::string_view, Entry>& into,
                     size_t& count) const;
  void record(const std::string& path, const FileStatus& status, const std::string& hash);
  // The file as it should be now: what it holds on disk, with the entries
  // of this process known before it and the ones recorded since on top.
  std::string merged_file(std::string_view on_disk, size_t unsaved_from) const REQUIRES_SHARED(mu_);

  const std::string file_;
  const Clock clock_;
  std::once_flag loaded_;
  std::atomic<size_t> files_read_{0};

  mutable SharedMutex mu_;
  std::string loaded_bytes_;  // the file as loaded; entries point into it
  // Records made by this process, oldest first; entries point into them.
  std::deque<std::string> made_ GUARDED_BY(mu_);
  size_t saved_ GUARDED_BY(mu_) = 0;  // made_[saved_..] are unsaved
  std::unordered_map<std::string_view, Entry> entries_ GUARDED_BY(mu_);  // by path
  size_t records_on_disk_ GUARDED_BY(mu_) = 0;  // including superseded ones
  bool rewrite_ GUARDED_BY(mu_) = false;        // the file must be written whole
};

}  // namespace yot
