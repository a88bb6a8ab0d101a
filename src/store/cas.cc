#include "store/cas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/fs.h"
#include "base/lines.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/walk.h"
#include "store/hash.h"
#include "store/staged_file.h"

namespace yot {
namespace {

// "a" + "/" + "b" without cleaning; both parts are clean already.
std::string join_clean(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (out != "/") out += '/';
  out.append(b);
  return out;
}

// Places a file of a tree from its blob: a hard link when the blob's
// execute bits are those the entry wants (a blob moved from an executable
// output has them), so that no byte is copied, else a copy (made
// executable, 0755, when the entry is).
Result<void> place_from_blob(const std::string& blob, const std::string& target, bool exec) {
  struct stat st;
  bool blob_exec = ::stat(blob.c_str(), &st) == 0 && is_executable(st.st_mode);
  if (blob_exec == exec && ::link(blob.c_str(), target.c_str()) == 0) return {};
  TRY(copy_file(blob, target));
  if (exec) (void)::chmod(target.c_str(), 0755);
  return {};
}

// A file of a staging directory to store, relative to it.
struct StageItem {
  std::string rel;
  bool is_link = false;
};

// The files below `root` in lexical order. A special file, or a name
// holding a line break (which no manifest line can carry: it would come
// back from the store as another file), fails the listing, so nothing of
// a tree that cannot be stored is stored.
Result<std::vector<StageItem>> list_stage(const std::string& root) {
  std::vector<StageItem> items;
  TRY(walk_sorted(root, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == EntryKind::kDir) return WalkAction::kContinue;
    if (e.rel.find('\n') != std::string_view::npos) {
      return make_error("file name {} holds a line break", quote(e.rel));
    }
    if (e.kind == EntryKind::kOther) {
      std::string file = join_clean(root, e.rel);
      struct stat st;
      if (::lstat(file.c_str(), &st) != 0) return os_error("lstat", file, errno);
      return refused_entry(e.rel, kind_of_special(st.st_mode));
    }
    items.push_back(StageItem{std::string(e.rel), e.kind == EntryKind::kSymlink});
    return WalkAction::kContinue;
  }));
  return items;
}

// Stores the files `items` names below `root` (store_staged_file), each
// file on a task of its own so that a large tree is hashed on every core;
// a single file stays on the calling thread. Once a file failed the tasks
// take no new files, and the failure of the first item that failed is
// returned.
Result<std::vector<StagedFile>> store_items(const Cas& cas, const std::string& root,
                                            const std::vector<StageItem>& items, bool repair,
                                            bool move) {
  std::vector<StagedFile> files(items.size());
  std::vector<std::optional<Error>> errors(items.size());
  std::atomic<bool> failed{false};
  for_each_index(items.size(), [&]() -> std::function<void(size_t)> {
    auto buf = std::shared_ptr<char[]>(new char[kStagedFileBuffer]);
    return [&, buf](size_t i) {
      if (failed.load(std::memory_order_relaxed)) return;
      auto f = store_staged_file(cas, join_clean(root, items[i].rel), items[i].rel,
                                 items[i].is_link, move, repair, buf.get());
      if (f) {
        files[i] = std::move(*f);
      } else {
        errors[i] = f.error();
        failed.store(true, std::memory_order_relaxed);
      }
    };
  });
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  return files;
}

// A stored staging directory: its tree hash, its files and how each was
// stored (in the same order).
struct StoredTree {
  std::string tree_hash;
  std::vector<StageItem> items;
  std::vector<StagedFile> files;
};

// Stores every file below `dir` and its manifest (see Cas::store_tree);
// `move` lets the staged files become their blobs.
Result<StoredTree> store_dir(const Cas& cas, const std::string& dir, bool repair, bool move) {
  StoredTree stored;
  std::string root = path::clean(dir);
  TRY_ASSIGN(stored.items, list_stage(root));
  TRY_ASSIGN(stored.files, store_items(cas, root, stored.items, repair, move));
  std::vector<TreeEntry> entries;
  entries.reserve(stored.items.size());
  for (size_t i = 0; i < stored.items.size(); ++i) {
    entries.push_back(TreeEntry{stored.items[i].rel, stored.files[i].hash,
                                stored.files[i].executable ? "x" : "-"});
  }
  // The walk goes directory by directory, which is not byte order of whole
  // paths ("a-b" sorts before "a/c"), so sort.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  std::string manifest = format_tree_manifest(entries);
  stored.tree_hash = hash_bytes(manifest);
  std::string manifest_path = cas.tree_path(stored.tree_hash);
  if (!path_exists(manifest_path) ||
      (repair && hash_file(manifest_path).value_or("") != stored.tree_hash)) {
    TRY(atomic_write(manifest_path, manifest));
  }
  return stored;
}

// Writes again the blobs of the stored tree whose staged files were kept
// because a blob existed (it may have been edited in place since), from
// those staged files. A file that hashes differently now is an error: the
// tree was named by what it held before.
Result<void> rewrite_kept_blobs(const Cas& cas, const std::string& root, const StoredTree& stored) {
  std::vector<StageItem> kept;
  std::vector<const StagedFile*> before;
  for (size_t i = 0; i < stored.items.size(); ++i) {
    if (stored.files[i].moved) continue;
    kept.push_back(stored.items[i]);
    before.push_back(&stored.files[i]);
  }
  TRY_ASSIGN(std::vector<StagedFile> again,
             store_items(cas, root, kept, /*repair=*/true, /*move=*/true));
  for (size_t i = 0; i < kept.size(); ++i) {
    if (again[i].hash != before[i]->hash) {
      return make_error("output file {} changed while it was stored", quote(kept[i].rel));
    }
  }
  return {};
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
  TRY_ASSIGN(StoredTree stored, store_dir(*this, dir, repair, /*move=*/false));
  return std::move(stored.tree_hash);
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
    if (auto r = place_from_blob(blob_path(e.blob_hash), target, e.mode == "x"); !r) {
      return wrap(r.error(), "restore {}", e.path);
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
  auto stored = store_dir(*this, stage, repair, /*move=*/true);
  std::string cached = stored ? tree_cache_path(stored->tree_hash) : "";
  bool damaged = false;
  if (stored && path_exists(cached)) {
    // Held already, perhaps edited in place through an output link since:
    // the new result would be linked to whatever the edit made of it.
    auto damage = check_tree_dir(stored->tree_hash, hash);
    damaged = !damage || !damage->none();
    // Its blobs may be the edited files themselves (hard links): written
    // again from the staged files that were not moved (a moved one is its
    // blob already), which are what the recipe just made.
    if (damaged && !repair) {
      if (auto r = rewrite_kept_blobs(*this, path::clean(stage), *stored); !r) stored = r.error();
    }
  }
  // What is left of the staging directory goes: the tree is made from the
  // blobs, out of reach of anything that still has a staged directory or a
  // staged file that was not moved open.
  (void)remove_all(stage);
  if (!stored) return stored.error();
  if (damaged) {
    // A directory cannot be renamed over a full one: move the damaged one
    // aside first, then make it again.
    std::string old = cached + ".old." + tmp_suffix();
    if (::rename(cached.c_str(), old.c_str()) != 0) return os_error("rename", cached, errno);
    (void)remove_all(old);
  }
  std::vector<std::string> open_for_writing;
  for (size_t i = 0; i < stored->files.size(); ++i) {
    if (stored->files[i].open_for_writing) open_for_writing.push_back(stored->items[i].rel);
  }
  TRY_ASSIGN(std::string placed, materialize_tree(stored->tree_hash));
  return CommittedTree{std::move(stored->tree_hash), std::move(placed),
                       std::move(open_for_writing)};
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
      same = h && *h == e.blob_hash && is_executable(mode) == (e.mode == "x");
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
    TRY(place_from_blob(blob_path(e.blob_hash), tmp, e.mode == "x"));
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
