#include "store/cas.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Why a staged entry with this status cannot be stored: an output holds
// bytes, and a FIFO, socket or device has none of its own (reading one may
// block, or never end).
std::string_view kind_of_special(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

Error refused_entry(std::string_view rel, std::string_view what) {
  return Error(fmt::format("output file {} is {}: an output holds only regular files and "
                           "symbolic links to them",
                           quote(rel), what),
               ErrorCode::kInvalid);
}

// Whether a process other than this one holds the open file for writing.
// Asks the kernel for a read lease, which it grants only while nobody has
// the file open for writing, and gives it back at once. Where leases are
// not to be had (another owner, a file system without them) the answer is
// no. A writer that opens the file during those few instructions breaks
// the lease, which signals SIGIO to this process: its default action
// would end the process, so the first call makes it ignored.
bool open_for_writing_elsewhere(int fd) {
  static std::once_flag sigio_once;
  std::call_once(sigio_once, [] {
    struct sigaction old {};
    if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      (void)::sigaction(SIGIO, &ignore, nullptr);
    }
  });
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

// Whether an existing blob may stand for content of `size` bytes. A repair
// trusts nothing and rewrites it; otherwise a blob of another size was
// changed in place through a hard link of a tree and is replaced, which
// costs one status query.
bool keep_existing_blob(const std::string& blob, uint64_t size, bool repair) {
  struct stat st;
  if (::stat(blob.c_str(), &st) != 0) return false;
  return !repair && static_cast<uint64_t>(st.st_size) == size;
}

// One file of a staging directory, stored.
struct StoredFile {
  std::string hash;
  bool executable = false;
  bool open_for_writing = false;  // another process still held it open for writing
};

// Hashes one file of a staging directory and stores its blob. What is
// hashed is what is stored, and neither is the staged file itself: a small
// file is read once into `buf`, hashed there and written from there; a
// large one is first copied into a private file in the blob directory (in
// the kernel where it can be), which is then hashed and renamed into
// place. So a process the recipe left running that still writes into the
// staged file can change neither a blob nor a tree made from the blobs.
// (A large file that no process holds open for writing could be moved
// instead of copied; only the private file must be out of every writer's
// reach.)
//
// `is_link`: the entry is a symbolic link, stored as the regular file it
// leads to. Anything else that is not a regular file is refused, naming
// `rel`.
Result<StoredFile> store_file(const Cas& cas, const std::string& file, std::string_view rel,
                              bool is_link, char* buf, bool repair) {
  StoredFile out;
  struct stat st;
  if (is_link) {
    if (::stat(file.c_str(), &st) != 0) return os_error("stat", file, errno);
    if (!S_ISREG(st.st_mode)) {
      return refused_entry(rel, fmt::format("a symbolic link to {}", kind_of_special(st.st_mode)));
    }
    // The link's own mode (all bits set) makes the entry executable.
    out.executable = true;
  }
  // O_NONBLOCK: an entry swapped for a FIFO since it was looked at must not
  // hang the commit; it is refused below.
  UniqueFd owned(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (is_link ? 0 : O_NOFOLLOW)));
  if (!owned.valid()) return os_error("open", file, errno);
  int fd = owned.get();
  if (::fstat(fd, &st) != 0) return os_error("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return refused_entry(rel, kind_of_special(st.st_mode));
  if (!is_link) {
    out.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    out.open_for_writing = open_for_writing_elsewhere(fd);
  }

  // A file that fits is read whole with one call: it is taken to end at
  // the size its status gave, which saves the read that would return 0.
  // Room for one byte more shows when it has grown since; then it is
  // stored as a large one.
  if (static_cast<uint64_t>(st.st_size) < kInlineMax) {
    size_t size = static_cast<size_t>(st.st_size);
    TRY_ASSIGN(size_t got, read_full(fd, buf, size + 1, file, size));
    if (got <= size) {
      std::string_view bytes(buf, got);
      out.hash = hash_bytes(bytes);
      std::string blob = cas.blob_path(out.hash);
      if (!keep_existing_blob(blob, got, repair)) TRY(atomic_write(blob, bytes));
      return out;
    }
  }

  TRY_ASSIGN(AtomicFileWriter copy, AtomicFileWriter::create(path::join(cas.blob_dir(), "new")));
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error("seek", file, errno);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  TRY(copy_fd(fd, file, copy.fd(), copy.tmp_path()));
  UniqueFd copied(::open(copy.tmp_path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!copied.valid()) return os_error("open", copy.tmp_path(), errno);
  Hasher h;
  uint64_t size = 0;
  for (;;) {
    TRY_ASSIGN(size_t n, read_full(copied.get(), buf, kChunk, copy.tmp_path()));
    if (n == 0) break;
    h.update(buf, n);
    size += n;
  }
  out.hash = h.hex_final();
  std::string blob = cas.blob_path(out.hash);
  if (keep_existing_blob(blob, size, repair)) return out;  // the copy goes with `copy`
  TRY(make_dirs(path::dir(blob)));
  copy.set_dest(blob);
  TRY(copy.commit());
  return out;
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
  TRY_ASSIGN(StoredTree stored, store_tree_reporting(dir, repair));
  return std::move(stored.tree_hash);
}

Result<Cas::StoredTree> Cas::store_tree_reporting(const std::string& dir, bool repair) const {
  std::string root = path::clean(dir);
  auto buf = std::make_unique_for_overwrite<char[]>(kInlineMax);
  StoredTree stored;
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
    if (e.kind == EntryKind::kOther) {
      struct stat st;
      if (::lstat(file.c_str(), &st) != 0) return os_error("lstat", file, errno);
      return refused_entry(e.rel, kind_of_special(st.st_mode));
    }
    TRY_ASSIGN(StoredFile f,
               store_file(*this, file, e.rel, e.kind == EntryKind::kSymlink, buf.get(), repair));
    if (f.open_for_writing) stored.open_for_writing.emplace_back(e.rel);
    entries.push_back(TreeEntry{std::string(e.rel), std::move(f.hash), f.executable ? "x" : "-"});
    return WalkAction::kContinue;
  }));
  // The walk goes directory by directory, which is not byte order of whole
  // paths ("a-b" sorts before "a/c"), so sort.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  std::string manifest = format_tree_manifest(entries);
  stored.tree_hash = hash_bytes(manifest);
  std::string manifest_path = tree_path(stored.tree_hash);
  if (!path_exists(manifest_path) ||
      (repair && hash_file(manifest_path).value_or("") != stored.tree_hash)) {
    TRY(atomic_write(manifest_path, manifest));
  }
  return stored;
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

Result<CommittedTree> Cas::commit_stage(const std::string& stage, bool repair,
                                        const FileHasher& hash) const {
  auto stored = store_tree_reporting(stage, repair);
  std::string cached = stored ? tree_cache_path(stored->tree_hash) : "";
  bool damaged = false;
  if (stored && path_exists(cached)) {
    // Held already, perhaps edited in place through an output link since:
    // the new result would be linked to whatever the edit made of it.
    auto damage = check_tree_dir(stored->tree_hash, hash);
    damaged = !damage || !damage->none();
    // Its blobs may be the edited files themselves (hard links): written
    // again from the staged files, which are what the recipe just made.
    if (damaged && !repair) stored = store_tree_reporting(stage, true);
  }
  // None of the staged files becomes part of the store: the tree is made
  // from the blobs, out of reach of anything that still has a staged file
  // or directory open.
  (void)remove_all(stage);
  if (!stored) return stored.error();
  if (damaged) {
    // A directory cannot be renamed over a full one: move the damaged one
    // aside first, then make it again.
    std::string old = cached + ".old." + tmp_suffix();
    if (::rename(cached.c_str(), old.c_str()) != 0) return os_error("rename", cached, errno);
    (void)remove_all(old);
  }
  TRY_ASSIGN(std::string placed, materialize_tree(stored->tree_hash));
  return CommittedTree{std::move(stored->tree_hash), std::move(placed),
                       std::move(stored->open_for_writing)};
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
