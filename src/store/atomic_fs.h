// Atomic file placement: the one discipline every part of the system uses to
// publish a file. Content is written under a temporary sibling name (the
// destination followed by ".tmp.", ".lnk." or ".old." and base's
// tmp_suffix) and moved over the destination with a single rename, so a
// reader sees the old entry or the whole new one, never a mixture. Several
// processes may build in one project at once and any of them may be killed
// at any point: interrupted work leaves only such sibling names behind, which
// clean_tmp_files removes.
//
// Content-addressed destinations (blobs, manifests, materialised trees) are
// placed at most once: place_file, place_file_from and place_dir succeed
// without touching an existing destination, and a lost race counts as
// success.
//
// Directories are created with mode 0777 and files with 0666, both reduced
// by the file-creation mask; no operation copies a source's permission bits.
// Every function is safe to call from many threads and processes at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// A byte stream: reads up to `size` bytes into `buf` and returns how many it
// read, 0 at the end of the stream, or an error. Copies call it until it
// returns 0, so it is never asked to hold a whole stream in memory.
using Reader = std::function<Result<size_t>(char* buf, size_t size)>;

// A Reader over an open descriptor, reading from its current offset; `name`
// names it in a read error ("read <name>: ..."). The descriptor stays owned by
// the caller and must outlive the reader.
Reader fd_reader(int fd, std::string name);
// A Reader over bytes in memory, which must outlive the reader.
Reader bytes_reader(std::string_view bytes);

// Writes `bytes` to path ".tmp." suffix (mode 0666) and renames it over
// `path`, creating the parent directories first. After a failure `path` is
// untouched and no temporary file is left.
Result<void> atomic_write(const std::string& path, std::string_view bytes);
// The same with the content copied from a stream; a failed copy closes and
// removes the temporary file and returns the copy error.
Result<void> atomic_write_from(const std::string& path, const Reader& reader);
// Writes `bytes` to `path` as atomic_write does, but only where nothing is
// at `path`: false, and `path` untouched, when something is there already
// (also when another writer creates it meanwhile).
Result<bool> atomic_create(const std::string& path, std::string_view bytes);

// A file published by rename, written piece by piece: the push-style form
// of atomic_write_from, for content that arrives in chunks (an upload).
// create opens dest ".tmp." suffix (creating the parent directories); write
// appends; commit closes and renames it over dest. A writer destroyed
// without a successful commit removes its temporary file, so dest is never
// touched by an unfinished write. Movable, not copyable.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> create(std::string dest);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Result<void> write(std::string_view bytes);
  // After a failure the temporary file is gone and dest untouched.
  Result<void> commit();
  // The same, but dest is created only where nothing is: false, and dest
  // untouched, when something is there already.
  Result<bool> commit_new();
  // Changes the destination that commit() will rename the file to, for a
  // file named by its content, known only once it has been written.
  void set_dest(std::string dest) { dest_ = std::move(dest); }
  // The open temporary file and its name, for writers that fill it
  // themselves.
  int fd() const { return fd_; }
  const std::string& tmp_path() const { return tmp_; }

 private:
  AtomicFileWriter(std::string dest, std::string tmp, int fd)
      : dest_(std::move(dest)), tmp_(std::move(tmp)), fd_(fd) {}
  void discard();

  std::string dest_;
  std::string tmp_;
  int fd_ = -1;  // -1 once committed or discarded
};

// Places a copy of `source` at the content-addressed `dest`. When `dest`
// exists already (following links) this succeeds at once without reading the
// source; when another writer wins the race the same holds.
Result<void> place_file(const std::string& dest, const std::string& source);
// The same with the content taken from a stream, which is not read at all
// when `dest` exists.
Result<void> place_file_from(const std::string& dest, const Reader& reader);
// The same with the content taken from an open descriptor, copied from
// offset 0 (in the kernel where it can be); `name` names it in errors.
Result<void> place_file_from_fd(const std::string& dest, int fd, std::string_view name);
// The same with the content in memory.
Result<void> place_bytes(const std::string& dest, std::string_view bytes);

// Makes `link` a symbolic link holding `text`: the link is created at
// link ".lnk." suffix and renamed over `link`, replacing a file or link
// there; a real directory at `link` is removed first with everything below
// it. Parent directories are created.
Result<void> place_symlink(const std::string& link, const std::string& text);

// Moves the directory `source` to the content-addressed `dest` and returns
// `dest`. When `dest` exists already, or appears while this runs, `source`
// is removed with everything below it and `dest` is used. `source` is gone
// afterwards in every case but a failure to create dest's parents.
Result<std::string> place_dir(const std::string& dest, const std::string& source);

// Renames `path` to path ".old." suffix and removes that with everything
// below it. Errors are not reported: afterwards `path` is gone or untouched.
void atomic_remove(const std::string& path);

// Removes, with everything below them, the siblings of `path` that an
// interrupted operation on it may have left: names starting with path's last
// element followed by ".tmp.", ".lnk.", ".old." or ".scratch.". `path`
// itself is never touched; errors are ignored.
void clean_tmp_files(const std::string& path);

// The process that made a temporary sibling name: the P of a name ending
// in ".tmp.", ".lnk." or ".old." and a suffix N "." P; absent for any
// other name.
std::optional<pid_t> tmp_sibling_owner(std::string_view name);

// Copies the content of `source` into `dest`, created or truncated with mode
// 0666. A failed copy removes `dest` and returns the copy error; otherwise
// the result of closing `dest` is returned. Uses copy_file_range where the
// kernel allows it, else sendfile, else read and write.
Result<void> copy_file(const std::string& source, const std::string& dest);

// Copies everything readable from `in` (from its current offset) to `out`
// (at its current offset); the names appear in errors ("read <in_name>: ...",
// "write <out_name>: ...").
Result<void> copy_fd(int in, std::string_view in_name, int out, std::string_view out_name);

}  // namespace yot
