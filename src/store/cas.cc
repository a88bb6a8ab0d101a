#include "store/cas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/fs.h"
#include "base/lines.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "base/walk.h"
#include "store/hash.h"

namespace yot {
namespace {

// Files up to this size are held in memory while they are hashed, so a new
// blob is written from there without reading the file again.
constexpr size_t kInlineMax = 1 << 20;
// Larger files are hashed in chunks of this size.
constexpr size_t kChunk = 256 * 1024;

// "a" + "/" + "b" without cleaning; both parts are clean already.
std::string join_clean(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (out != "/") out += '/';
  out.append(b);
  return out;
}

// Reads up to `size` bytes, stopping early at the end of the file or once
// `stop_at` bytes have arrived.
Result<size_t> read_full(int fd, char* buf, size_t size, const std::string& name,
                         size_t stop_at = SIZE_MAX) {
  size_t got = 0;
  while (got < size && got < stop_at) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", name, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Hashes one file of a tree and stores its blob; returns the hash. The file
// is read once: a small one whole into `buf`, from where a new blob is
// written; a large one chunk by chunk, after which a new blob is copied from
// the still open file (inside the kernel). An existing blob is not
// rewritten. `mode_out` receives the file's own mode bits, for a regular
// file from the open descriptor (which is the file itself, as it is no
// link).
Result<std::string> store_file(const Cas& cas, const std::string& file, bool is_link, char* buf,
                               mode_t& mode_out) {
  // O_NONBLOCK: a FIFO in an output must not hang the commit.
  UniqueFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!owned.valid()) return os_error("open", file, errno);
  int fd = owned.get();

  // The entry's own status: for a link, the link's (not followed).
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("stat", file, errno);
  mode_out = st.st_mode;
  if (is_link) {
    struct stat lst;
    if (::lstat(file.c_str(), &lst) != 0) return os_error("lstat", file, errno);
    mode_out = lst.st_mode;
  }

  // A regular file that fits is read whole with one call: it is taken to
  // end at the size its status gave, which saves the read that would
  // return 0. Room for one byte more shows when it has grown since; then it
  // is read on to its end.
  size_t want = kInlineMax;
  size_t stop_at = SIZE_MAX;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < kInlineMax) {
    stop_at = static_cast<size_t>(st.st_size);
    want = stop_at + 1;
  }
  Hasher h;
  auto first = read_full(fd, buf, want, file, stop_at);
  if (!first) return first.error();
  bool whole = *first < want;
  h.update(buf, *first);
  if (!whole) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      TRY_ASSIGN(size_t n, read_full(fd, buf, kChunk, file));
      if (n == 0) break;
      h.update(buf, n);
    }
  }
  std::string hash = h.hex_final();

  std::string blob = cas.blob_path(hash);
  if (whole) {
    TRY(place_bytes(blob, std::string_view(buf, *first)));
  } else {
    TRY(place_file_from_fd(blob, fd, file));
  }
  return hash;
}

bool valid_manifest_path(std::string_view p) { return !p.empty() && path::is_local(p); }

}  // namespace

std::string hash_prefix_path(std::string_view dir, std::string_view hash) {
  std::string out;
  out.reserve(dir.size() + hash.size() + 5);
  out.append(dir);
  if (out != "/") out += '/';
  out.append(hash.substr(0, 2));
  out += '/';
  out.append(hash);
  return out;
}

Cas::Cas(std::string_view dir, std::string_view cache_dir)
    : dir_(path::clean(dir)),
      cache_dir_(path::clean(cache_dir)),
      blob_dir_(join_clean(dir_, "blob")),
      tree_dir_(join_clean(dir_, "tree")) {}

Result<void> Cas::init() const {
  TRY(make_dirs(blob_dir_));
  TRY(make_dirs(tree_dir_));
  TRY(make_dirs(cache_dir_));
  return {};
}

std::string Cas::blob_path(std::string_view hash) const {
  return hash_prefix_path(blob_dir_, hash);
}

std::string Cas::tree_path(std::string_view hash) const {
  return hash_prefix_path(tree_dir_, hash);
}

std::string Cas::tree_cache_path(std::string_view hash) const {
  return hash_prefix_path(cache_dir_, hash);
}

Result<void> Cas::store_blob(std::string_view hash, const std::string& source) const {
  TRY(check_hash(hash));
  return place_file(blob_path(hash), source);
}

Result<void> Cas::store_blob_from_reader(std::string_view hash, const Reader& reader) const {
  TRY(check_hash(hash));
  return place_file_from(blob_path(hash), reader);
}

Result<std::string> Cas::store_tree(const std::string& dir, bool repair) const {
  std::string root = path::clean(dir);
  auto buf = std::make_unique_for_overwrite<char[]>(kInlineMax);
  std::vector<TreeEntry> entries;
  std::string file;
  TRY(walk_sorted(root, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == EntryKind::kDir) return WalkAction::kContinue;
    // A manifest line ends at the first newline: such a name would come
    // back from the store as another file.
    if (e.rel.find('\n') != std::string_view::npos) {
      return make_error("file name {} holds a line break", quote(e.rel));
    }
    file.assign(root);
    if (file != "/") file += '/';
    file.append(e.rel);
    mode_t mode = 0;
    TRY_ASSIGN(std::string hash,
               store_file(*this, file, e.kind == EntryKind::kSymlink, buf.get(), mode));
    entries.push_back(TreeEntry{std::string(e.rel), std::move(hash),
                                (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? "x" : "-"});
    return WalkAction::kContinue;
  }));
  // The walk goes directory by directory, which is not byte order of whole
  // paths ("a-b" sorts before "a/c"), so sort.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  std::string manifest = format_tree_manifest(entries);
  std::string tree_hash = hash_bytes(manifest);
  std::string manifest_path = tree_path(tree_hash);
  if (!path_exists(manifest_path) ||
      (repair && hash_file(manifest_path).value_or("") != tree_hash)) {
    TRY(atomic_write(manifest_path, manifest));
  }
  return tree_hash;
}

Result<std::vector<TreeEntry>> Cas::read_tree_manifest(std::string_view tree_hash) const {
  TRY(check_hash(tree_hash));
  TRY_ASSIGN(std::string text, read_file(tree_path(tree_hash)));
  std::vector<TreeEntry> entries;
  TRY(parse_tree_manifest(text, entries));
  return entries;
}

Result<void> Cas::restore_tree(std::string_view tree_hash, const std::string& dest) const {
  TRY_ASSIGN(std::vector<TreeEntry> entries, read_tree_manifest(tree_hash));
  // Refuse the whole manifest before writing anything: one from elsewhere
  // must not place files outside `dest` nor name paths outside the store.
  for (const TreeEntry& e : entries) {
    if (!valid_manifest_path(e.path)) {
      return Error("invalid path " + quote(e.path) + " in tree manifest", ErrorCode::kInvalid);
    }
    TRY(check_hash(e.blob_hash));
  }
  std::string root = path::clean(dest);
  std::string made_dir;  // the parent created last; manifests are sorted, so it repeats
  for (const TreeEntry& e : entries) {
    std::string target = path::join(root, e.path);
    std::string parent = path::dir(target);
    if (parent != made_dir) {
      TRY(make_dirs(parent));
      made_dir = std::move(parent);
    }
    std::string blob = blob_path(e.blob_hash);
    if (e.mode == "x") {
      if (auto r = copy_file(blob, target); !r) return wrap(r.error(), "restore {}", e.path);
      (void)::chmod(target.c_str(), 0755);
    } else if (::link(blob.c_str(), target.c_str()) != 0) {
      if (auto r = copy_file(blob, target); !r) return wrap(r.error(), "restore {}", e.path);
    }
  }
  return {};
}

Result<std::string> Cas::materialize_tree(std::string_view tree_hash) const {
  TRY(check_hash(tree_hash));
  std::string cached = tree_cache_path(tree_hash);
  if (path_exists(cached)) return cached;
  TRY(make_dirs(path::dir(cached)));
  std::string tmp = cached + ".tmp." + tmp_suffix();
  if (::mkdir(tmp.c_str(), 0777) != 0) return os_error("mkdir", tmp, errno);
  if (auto r = restore_tree(tree_hash, tmp); !r) {
    (void)remove_all(tmp);
    return r.error();
  }
  return place_in_tree_cache(tree_hash, tmp);
}

Result<std::string> Cas::place_in_tree_cache(std::string_view tree_hash,
                                             const std::string& dir) const {
  TRY(check_hash(tree_hash));
  return place_dir(tree_cache_path(tree_hash), dir);
}

namespace {

// Makes a stored staging directory what restoring its tree gives: each
// symbolic link becomes a copy of the file it leads to, executable (the
// manifest marks a link "x"), and empty directories go (a manifest lists
// none). Otherwise the first build's output would differ from the same
// output restored from the store, and what reads it would see one or the
// other depending on where it came from.
Result<void> normalize_stage(const std::string& stage) {
  std::vector<std::string> links;
  std::vector<std::string> dirs;
  TRY(walk_sorted(stage, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == EntryKind::kSymlink) links.push_back(join_clean(stage, e.rel));
    if (e.kind == EntryKind::kDir) dirs.push_back(join_clean(stage, e.rel));
    return WalkAction::kContinue;
  }));
  for (const std::string& link : links) {
    std::string copy = link + ".tmp." + tmp_suffix();
    TRY(copy_file(link, copy));
    (void)::chmod(copy.c_str(), 0755);
    if (::rename(copy.c_str(), link.c_str()) != 0) {
      int err = errno;
      ::unlink(copy.c_str());
      return os_error("rename", copy, err);
    }
  }
  // Deepest first; a directory that holds files stays.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) (void)::rmdir(it->c_str());
  return {};
}

}  // namespace

Result<CommittedTree> Cas::commit_stage(const std::string& stage, bool repair,
                                        const FileHasher& hash) const {
  TRY_ASSIGN(std::string tree_hash, store_tree(stage, repair));
  TRY(normalize_stage(stage));
  std::string cached = tree_cache_path(tree_hash);
  if (!repair && path_exists(cached)) {
    // Held already: the new result would be linked to whatever an edit in
    // place made of it.
    auto damage = check_tree_dir(tree_hash, hash);
    repair = !damage || !damage->none();
  }
  if (!repair) {
    TRY_ASSIGN(std::string placed, place_in_tree_cache(tree_hash, stage));
    return CommittedTree{std::move(tree_hash), std::move(placed)};
  }
  // store_tree kept what existed; check it now against the staged files,
  // which are what the recipe just produced.
  TRY_ASSIGN(std::vector<TreeEntry> entries, read_tree_manifest(tree_hash));
  std::string root = path::clean(stage);
  for (const TreeEntry& e : entries) {
    std::string blob = blob_path(e.blob_hash);
    if (hash_file(blob).value_or("") == e.blob_hash) continue;
    // A fresh file renamed over the old name: trees that hard-link the old
    // one keep their (wrong) bytes until they are repaired themselves.
    UniqueFd in(::open(join_clean(root, e.path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return os_error("open", join_clean(root, e.path), errno);
    TRY(atomic_write_from(blob, fd_reader(in.get(), join_clean(root, e.path))));
  }
  if (path_exists(cached) && !tree_dir_matches(cached, entries)) {
    // A directory cannot be renamed over a full one: move the damaged one
    // aside first, then place the staged one.
    std::string old = cached + ".old." + tmp_suffix();
    if (::rename(cached.c_str(), old.c_str()) != 0) return os_error("rename", cached, errno);
    (void)remove_all(old);
  }
  TRY_ASSIGN(std::string placed, place_in_tree_cache(tree_hash, stage));
  return CommittedTree{std::move(tree_hash), std::move(placed)};
}

namespace {

// The content hash and mode of a file, read whole.
Result<std::string> read_and_hash(const std::string& path, mode_t* mode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return os_error("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error("stat", path, errno);
  if (mode) *mode = st.st_mode;
  return hash_fd(fd.get(), path);
}

bool executable(mode_t mode) { return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }

// Compares a directory with a tree's entries (see check_tree_dir).
Result<TreeDamage> find_damage(const std::string& dir, const std::vector<TreeEntry>& entries,
                               const FileHasher& hash) {
  const std::string root = path::clean(dir);
  std::unordered_map<std::string, EntryKind> found;
  TRY(walk_sorted(root, [&](const WalkEntry& w) -> Result<WalkAction> {
    if (w.kind != EntryKind::kDir) found.emplace(w.rel, w.kind);
    return WalkAction::kContinue;
  }));
  TreeDamage damage;
  for (const TreeEntry& e : entries) {
    auto it = found.find(e.path);
    bool same = false;
    // The cache holds regular files only: anything else there was put by hand.
    if (it != found.end() && it->second == EntryKind::kFile) {
      mode_t mode = 0;
      auto h = hash(join_clean(root, e.path), &mode);
      same = h && *h == e.blob_hash && executable(mode) == (e.mode == "x");
    }
    if (it != found.end()) found.erase(it);
    if (!same) damage.changed.push_back(e);
  }
  for (auto& [rel, kind] : found) damage.extra.push_back(rel);
  std::sort(damage.extra.begin(), damage.extra.end());
  return damage;
}

}  // namespace

bool Cas::tree_dir_matches(const std::string& dir, const std::vector<TreeEntry>& entries,
                           const FileHasher& hash) const {
  auto damage = find_damage(dir, entries, hash ? hash : FileHasher(read_and_hash));
  return damage && damage->none();
}

Result<TreeDamage> Cas::check_tree_dir(std::string_view tree_hash, const FileHasher& hash) const {
  TRY_ASSIGN(std::vector<TreeEntry> entries, read_tree_manifest(tree_hash));
  return find_damage(tree_cache_path(tree_hash), entries, hash ? hash : FileHasher(read_and_hash));
}

Result<bool> Cas::repair_tree_dir(std::string_view tree_hash, const TreeDamage& damage,
                                  const FileHasher& hash) const {
  TRY(check_hash(tree_hash));
  const FileHasher& hasher = hash ? hash : FileHasher(read_and_hash);
  // Every blob needed first: a repair that cannot finish changes nothing.
  bool lost = false;
  for (const TreeEntry& e : damage.changed) {
    if (!valid_manifest_path(e.path))
      return make_error("invalid path {} in tree manifest", quote(e.path));
    TRY(check_hash(e.blob_hash));
    std::string blob = blob_path(e.blob_hash);
    auto h = hasher(blob, nullptr);
    if (h && *h == e.blob_hash) continue;
    lost = true;
    // Left in place, the wrong bytes would be kept by every later store of
    // this content (an existing blob is never rewritten) and handed to
    // every tree restored from it.
    if (h) atomic_remove(blob);
  }
  if (lost) return false;
  const std::string root = tree_cache_path(tree_hash);
  for (const TreeEntry& e : damage.changed) {
    std::string file = join_clean(root, e.path);
    TRY(make_dirs(path::dir(file)));
    std::string tmp = file + ".tmp." + tmp_suffix();
    std::string blob = blob_path(e.blob_hash);
    if (e.mode == "x") {
      TRY(copy_file(blob, tmp));
      (void)::chmod(tmp.c_str(), 0755);
    } else if (::link(blob.c_str(), tmp.c_str()) != 0) {
      TRY(copy_file(blob, tmp));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      // A directory where the file belongs.
      (void)remove_all(file);
      if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return os_error("rename", tmp, err);
      }
    }
  }
  for (const std::string& rel : damage.extra) (void)remove_all(join_clean(root, rel));
  return true;
}

Result<void> parse_tree_manifest(std::string_view text, std::vector<TreeEntry>& entries) {
  return for_each_line(text, [&](std::string_view line) {
    size_t mode_sep = line.rfind(' ');
    if (mode_sep == std::string_view::npos || mode_sep == 0) return;
    size_t hash_sep = line.rfind(' ', mode_sep - 1);
    if (hash_sep == std::string_view::npos) return;
    entries.push_back(TreeEntry{std::string(line.substr(0, hash_sep)),
                                std::string(line.substr(hash_sep + 1, mode_sep - hash_sep - 1)),
                                std::string(line.substr(mode_sep + 1))});
  });
}

std::string format_tree_manifest(const std::vector<TreeEntry>& entries) {
  size_t size = 0;
  for (const TreeEntry& e : entries) {
    size += e.path.size() + e.blob_hash.size() + e.mode.size() + 3;
  }
  std::string out;
  out.reserve(size);
  for (const TreeEntry& e : entries) {
    out += e.path;
    out += ' ';
    out += e.blob_hash;
    out += ' ';
    out += e.mode;
    out += '\n';
  }
  return out;
}

Result<void> place_tree_symlink(const std::string& link, const std::string& tree_dir) {
  std::string link_dir = path::dir(link);
  std::optional<std::string> rel = path::rel(link_dir, tree_dir);
  if (!rel) {
    return Error("rel: can't make " + tree_dir + " relative to " + link_dir, ErrorCode::kInvalid);
  }
  return place_symlink(link, *rel);
}

std::optional<std::string> linked_tree_hash(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  std::string_view hash = text.substr(text.rfind('/') + 1);
  if (!is_hash(hash)) return std::nullopt;
  return std::string(hash);
}

}  // namespace yot
