// The content-addressed store: every output the system has produced, by
// content. A file's bytes are stored once as a blob named by their hash; an
// output directory is described by a tree manifest, a sorted text with one
// line "<path> <blob hash> <mode>\n" per file, and is named by the hash of
// that text (the tree hash). The tree cache holds ready-made directories for
// tree hashes, and each request's output link points into it.
//
//   blob               <dir>/blob/HH/H         the bytes of one file
//   tree manifest      <dir>/tree/HH/H         the manifest text
//   materialised tree  <cache_dir>/HH/H        a directory of the tree's files
//
// H is a 64-digit lowercase hexadecimal hash and HH its first two digits.
// Every operation that takes a hash refuses any other form before it forms
// a path (`invalid hash "..."`), so a value from a remote cache or a foreign
// manifest never names a file outside the store.
//
// Mode is "x" when any execute bit of the file is set, else "-". Directories
// are not listed, so empty directories are not part of a tree, and two
// outputs with the same files, contents and executable flags have the same
// tree hash whatever their times, owners or other permission bits.
//
// Blobs, manifests and materialised trees are immutable once placed and
// never deleted here. A file of a materialised tree may be a hard link to
// its blob, so nothing may write into a materialised tree. Many threads and
// processes share one store without locks: everything is published with the
// content-addressed operations of atomic_fs.h, so concurrent writers of the
// same hash both succeed and one copy remains.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {

struct TreeEntry {
  std::string path;       // relative to the tree root, "/"-separated; may hold spaces
  std::string blob_hash;  // hash of the file's bytes
  std::string mode;       // "x" or "-"

  bool operator==(const TreeEntry&) const = default;
};

// How a file's content hash and mode bits are had: the file read and
// hashed, or from a cache that checks the file's status. The mode is
// stored through `mode` when it is given.
using FileHasher = std::function<Result<std::string>(const std::string& path, mode_t* mode)>;

// What differs between a materialised tree and its manifest.
struct TreeDamage {
  // Listed files that are gone, are no regular files, or whose content or
  // executable flag differ.
  std::vector<TreeEntry> changed;
  std::vector<std::string> extra;  // files the manifest does not list, relative

  bool none() const { return changed.empty() && extra.empty(); }
};

// A committed staging directory: its tree hash and materialised-tree path,
// and the staged files (paths relative to the staging directory) that
// another process still held open for writing when they were stored: a
// process the recipe left running. What they held then is what was stored.
struct CommittedTree {
  std::string tree_hash;
  std::string path;
  std::vector<std::string> open_for_writing;
};

// `dir`/HH/H for a hash H; H must have passed check_hash.
std::string hash_prefix_path(std::string_view dir, std::string_view hash);

class Cas {
 public:
  // `dir` holds the blobs and manifests, `cache_dir` the materialised trees.
  Cas(std::string_view dir, std::string_view cache_dir);

  const std::string& dir() const { return dir_; }
  const std::string& cache_dir() const { return cache_dir_; }

  // Creates dir/blob, dir/tree and cache_dir with their parents.
  Result<void> init() const;

  std::string blob_dir() const { return blob_dir_; }
  std::string tree_dir() const { return tree_dir_; }
  std::string tree_cache_dir() const { return cache_dir_; }
  // Paths of one item. The hash must have the hash form (check_hash); the
  // operations below check it themselves.
  std::string blob_path(std::string_view hash) const;
  std::string tree_path(std::string_view hash) const;
  std::string tree_cache_path(std::string_view hash) const;

  // Places a copy of `source` as the blob `hash` (place_file): an existing
  // blob is kept and the source is then not read. The caller vouches for the
  // hash; it is not recomputed.
  Result<void> store_blob(std::string_view hash, const std::string& source) const;
  // The same with the bytes from a stream (place_file_from).
  Result<void> store_blob_from_reader(std::string_view hash, const Reader& reader) const;

  // Stores every file below `dir` (regular files, and symbolic links as the
  // regular files they lead to, with mode "x"; directories contribute
  // nothing) and its manifest, and returns the tree hash. Each file is read
  // once, and what is hashed is what is stored, even while another process
  // writes into the file (see commit_stage). A FIFO, socket or device, or a
  // link to anything but a regular file, fails the operation with
  // `output file "<path>" is <what it is>: ...`; a dangling link fails it
  // with the error of its status query, as does any error of the walk. A
  // file whose name holds a line break, which no manifest line can carry,
  // fails it before anything of that file is stored.
  //
  // An existing blob is kept unless its size differs from the content's
  // (it was changed in place through a hard link of a tree), and then
  // replaced. With `repair`, every blob of the tree is written again, and
  // an existing manifest whose bytes no longer match its name too.
  Result<std::string> store_tree(const std::string& dir, bool repair = false) const;

  // The entries of a stored manifest, in file order.
  Result<std::vector<TreeEntry>> read_tree_manifest(std::string_view tree_hash) const;

  // Recreates the tree's files below `dest`, each a hard link of its blob
  // when the blob's execute bits agree with the entry's mode (a blob moved
  // from an executable output has mode 0755), else a copy, with mode 0755
  // for an executable (also when linking fails). A manifest path that is empty, absolute or has a
  // ".." element, or a blob hash of the wrong form, fails the restore before anything is written. A
  // failed copy is "restore <path>: <cause>".
  Result<void> restore_tree(std::string_view tree_hash, const std::string& dest) const;

  // The materialised-tree path of the tree, restoring it into the tree cache
  // first when it is not there yet.
  Result<std::string> materialize_tree(std::string_view tree_hash) const;

  // Moves the directory `dir` into the tree cache as the tree (place_dir):
  // when the cache holds the tree already, `dir` is removed and the cached
  // directory is used. Returns the materialised-tree path.
  Result<std::string> place_in_tree_cache(std::string_view tree_hash, const std::string& dir) const;

  // store_tree of the staging directory, where a staged file whose blob
  // does not exist yet becomes the blob by a rename when nothing can write
  // into it any more (staged_file.h says how that is known; otherwise it
  // is copied while it is hashed), and one whose blob exists is dropped.
  // Then the tree cache's directory of the tree is made from the blobs by
  // hard links (materialize_tree) unless the cache holds it already; the
  // rest of the staging directory is removed in every case. So the
  // committed output is exactly what its manifest says, whoever still
  // holds a staged file or directory open: a process the recipe left
  // running can write into what it has open, but nothing of that is in the
  // store. The files of a tree are hashed on tasks of their own, each file
  // read once. An output reads the same however it was obtained (a symbolic
  // link is an executable copy of its file, empty directories are gone).
  //
  // With `repair` (a forced build), what already exists is not trusted:
  // every blob of the tree is written again from the staged files, the
  // manifest is checked against its name, and the materialised tree, when
  // the cache holds it, against the manifest (each file's content and
  // executable flag, and no file more) and made again when it differs.
  // Files edited in place through an output link (or a blob edited through
  // a hard link of a restored tree) are so put right.
  //
  // Without `repair`, a tree the cache holds already is still compared
  // with its manifest through `hash` (a status query per file when it is
  // a cache of hashes by status), since it may have been edited in place
  // through an output link since; when it differs, the commit repairs as
  // above.
  Result<CommittedTree> commit_stage(const std::string& stage, bool repair = false,
                                     const FileHasher& hash = {}) const;

  // Whether the directory holds exactly the tree: the manifest's files with
  // their contents and executable flags, and no other file.
  bool tree_dir_matches(const std::string& dir, const std::vector<TreeEntry>& entries,
                        const FileHasher& hash = {}) const;

  // Compares the tree cache's directory of the tree with its manifest: one
  // listing per directory and one `hash` per file. An unreadable manifest
  // or directory is an error.
  Result<TreeDamage> check_tree_dir(std::string_view tree_hash, const FileHasher& hash = {}) const;

  // Puts the damaged files of the tree's directory back from their blobs,
  // each through a fresh file renamed over the old one (a reader sees one
  // or the other, and a descriptor still open on the old one cannot reach
  // the new one), and removes the files the manifest does not list.
  // Returns false, changing nothing in the directory, when a blob that a
  // damaged file needs is missing or no longer holds its content (a file of
  // a restored tree is a hard link of its blob, so an edit in place changes
  // both): such a blob is removed from the store, so that the next store of
  // that content places it again.
  Result<bool> repair_tree_dir(std::string_view tree_hash, const TreeDamage& damage,
                               const FileHasher& hash = {}) const;

 private:
  std::string dir_;
  std::string cache_dir_;
  std::string blob_dir_;
  std::string tree_dir_;
};

// Parses manifest text into `entries` (appended in file order). In each line
// the last space separates the mode and the space before it the blob hash
// from the path, which may itself hold spaces; a line with fewer than two
// spaces is skipped. A line over 65,535 bytes stops the parse with the
// line-too-long error; the entries before it stay in `entries`.
Result<void> parse_tree_manifest(std::string_view text, std::vector<TreeEntry>& entries);

// The manifest text of entries (which must be sorted by path).
std::string format_tree_manifest(const std::vector<TreeEntry>& entries);

// Places a symbolic link at `link` whose text is `tree_dir` relative to the
// link's directory, so output links survive moving the whole project.
Result<void> place_tree_symlink(const std::string& link, const std::string& tree_dir);

// The tree hash that an output link placed by place_tree_symlink names now
// (the last element of its text); absent when `link` is no such link. One
// readlink, not followed further.
std::optional<std::string> linked_tree_hash(const std::string& link);

}  // namespace yot
