/*
 * Decides what to delete from a content-addressed store and deletes it, or reports what the store
 * holds. A Survey is read from disk without a lock; make_plan then takes unreachable items from
 * oldest to newest into a Plan until the limits are met; carry_out compares the Plan with the disk
 * again under the exclusive lock and unlinks. The Plan refers to the Survey by hash, index and
 * pointer, so the Survey must outlive it and its vectors must not grow in between. Modification
 * times in nanoseconds, called marks, give the order of use and also show whether an item changed
 * since the survey. store_stats builds its figures on the same survey.
 */
#include "engine/store_gc.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/units.h"
#include "base/walk.h"
#include "metadata/build_info.h"
#include "store/atomic_fs.h"
#include "store/cas.h"
#include "store/hash.h"
#include "store/store_lock.h"
#include "store/sweep.h"

namespace yot {

StoreLayout StoreLayout::of(const std::string& base_dir) {
  StoreLayout l;
  l.base_dir = base_dir;
  l.store_dir = path::join(base_dir, "store");
  l.cas_dir = path::join(l.store_dir, "cas");
  l.tree_cache_dir = path::join(base_dir, "tree-cache");
  l.requests_dir = path::join(base_dir, "v");
  l.hash_cache = path::join(base_dir, "hash-cache");
  return l;
}

StoreLayout StoreLayout::for_project(const std::string& root, const Config& cfg) {
  return of(path::join(root, cfg.build_dir));
}

// The null times argument makes utimensat set the manifest's timestamps to the current time, and
// the survey reads that modification time as the tree's mark. The new mark also makes carry_out
// pass over a tree that was planned for removal before the call. The result is discarded, so a
// missing manifest is not reported.
void mark_tree_used(const Cas& cas, std::string_view tree_hash) {
  if (!is_hash(tree_hash)) return;
  (void)::utimensat(AT_FDCWD, cas.tree_path(tree_hash).c_str(), nullptr, 0);
}

namespace {

// Widening the seconds before the multiplication keeps the product in 64 bits. A time of 2 s and 5
// ns gives 2'000'000'005.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Marks come from file times, which are wall-clock times, so the clock they are compared with must
// be CLOCK_REALTIME and not a monotonic one.
int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t ns(std::chrono::seconds s) { return static_cast<int64_t>(s.count()) * 1'000'000'000; }

// Calls `fn(name, path, status)` for every entry of the two-character
// fan-out directories below `dir` (the store's <dir>/HH/<name> layout),
// without following links. Entries that vanish meanwhile are skipped.
template <class Fn>
void for_each_fanned(const std::string& dir, const Fn& fn) {
  // A directory that cannot be opened yields no calls, so a store without, say, any traces needs
  // no special case. The fan-out names are gathered first and this handle closed before the
  // callbacks run.
  DIR* top = ::opendir(dir.c_str());
  if (top == nullptr) return;
  std::vector<std::string> fans;
  while (dirent* e = ::readdir(top)) {
    std::string_view name = e->d_name;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
        std::isxdigit(static_cast<unsigned char>(name[1]))) {
      fans.emplace_back(name);
    }
  }
  ::closedir(top);
  for (const std::string& fan : fans) {
    const std::string sub = path::join(dir, fan);
    DIR* d = ::opendir(sub.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The name points into the directory entry, which the next readdir may overwrite, so a
      // callback that keeps it must copy it.
      fn(name, path::join(sub, name), st);
    }
    ::closedir(d);
  }
}

// Device and inode number together identify a file whatever name it is reached by. An inode number
// alone can repeat on another file system.
struct Inode {
  dev_t dev;
  ino_t ino;
  bool operator==(const Inode&) const = default;
};
struct InodeHash {
  size_t operator()(const Inode& i) const { return std::hash<uint64_t>()(i.ino * 31 + i.dev); }
};
using InodeSet = std::unordered_set<Inode, InodeHash>;

// Files below a tree-cache directory, and the bytes of those that are not
// blobs of the store under another name (hard links of blobs cost nothing
// more).
struct DirUsage {
  uint64_t files = 0;
  uint64_t own_bytes = 0;
};

// nftw offers its callback no user argument, so dir_usage passes the counters and the blob set
// through these two pointers. Being thread-local, they keep walks on different threads apart.
// add_usage dereferences both, so it may run only inside dir_usage.
thread_local DirUsage* tl_usage = nullptr;
thread_local const InodeSet* tl_blob_inodes = nullptr;

// Counts files and symbolic links but not directories. A 4001-byte hard link to a blob adds one
// file and no own bytes, since the blob's bytes are already counted with the blobs; an independent
// copy adds all 4001. Returning 0 tells nftw to go on.
int add_usage(const char*, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_F || flag == FTW_SL) {
    ++tl_usage->files;
    if (!tl_blob_inodes->contains(Inode{st->st_dev, st->st_ino})) {
      tl_usage->own_bytes += static_cast<uint64_t>(st->st_size);
    }
  }
  return 0;
}

// FTW_PHYS keeps the walk from following symbolic links, so nothing outside the directory is
// counted through one. blob_inodes must already hold the store's blobs, or their hard links would
// be counted as own bytes.
DirUsage dir_usage(const std::string& dir, const InodeSet& blob_inodes) {
  DirUsage usage;
  tl_usage = &usage;
  tl_blob_inodes = &blob_inodes;
  (void)::nftw(dir.c_str(), add_usage, 16, FTW_PHYS);
  tl_usage = nullptr;
  return usage;
}

// The dots on both sides are part of the match: "k.tmp.7" is a leftover name, while "k.tmp" is
// not.
bool is_leftover_name(std::string_view name) {
  return name.find(".tmp.") != std::string_view::npos ||
         name.find(".old.") != std::string_view::npos ||
         name.find(".lnk.") != std::string_view::npos;
}

// One current record: the tree it names and, when its buildinfo tells,
// the request's display form.
struct Record {
  std::string request;
  std::string tree;
};

// The trees that current records name, in every variant; with `records`,
// also one entry per request directory that has an output. A record that
// cannot be read fails the whole survey: a tree it names could otherwise
// pass for unreachable.
Result<std::unordered_set<std::string>> reachable_trees(const StoreLayout& l,
                                                        std::vector<Record>* records = nullptr) {
  std::unordered_set<std::string> trees;
  // Keyed by request directory, because the link and the buildinfo of one request are visited
  // separately and each fills part of the same Record.
  std::map<std::string, Record> by_dir;
  // A missing records directory means that nothing is current. It gives an empty set and not an
  // error.
  if (!path_exists(l.requests_dir)) return trees;
  auto visit = [&](const WalkEntry& e) -> Result<WalkAction> {
    const std::string name = path::base(e.rel);
    if (e.kind == EntryKind::kDir) {
      // A running recipe's stage and scratch directories hold no records.
      if (name == "out.stage" || name == "out.scratch" || is_leftover_name(name)) {
        return WalkAction::kSkipDir;
      }
      return WalkAction::kContinue;
    }
    const std::string file = path::join(l.requests_dir, e.rel);
    const std::string dir(path::dir(e.rel));
    if (e.kind == EntryKind::kSymlink && name == "out") {
      if (std::optional<std::string> tree = linked_tree_hash(file); tree && is_hash(*tree)) {
        trees.insert(*tree);
        // The link sets the tree unconditionally, while the buildinfo branch fills it only when
        // empty, so the link wins in either visiting order. The set of trees still receives both
        // hashes when they differ.
        if (records) by_dir[dir].tree = *tree;
      }
    } else if (e.kind == EntryKind::kFile && name == "stamp") {
      auto text = read_file(file);
      // A file may vanish between the listing and this read, so not-found is tolerated here. Any
      // other error ends the walk and fails the survey.
      if (!text && text.error().code() != ErrorCode::kNotFound) return text.error();
      std::string stamp(trim(text.value_or("")));
      if (is_hash(stamp)) trees.insert(stamp);
    } else if (e.kind == EntryKind::kFile && name == "buildinfo") {
      auto text = read_file(file);
      if (!text && text.error().code() != ErrorCode::kNotFound) return text.error();
      if (!text) return WalkAction::kContinue;
      auto info = read_build_info(*text, BuildInfoPart::kForwardedTargetsOnly);
      // A buildinfo that does not parse is treated like one that cannot be read: the survey fails,
      // and the error carries the file's path.
      if (!info) return wrap(info.error(), "{}", file);
      if (is_hash(info->tree_hash)) trees.insert(info->tree_hash);
      if (records) {
        Record& r = by_dir[dir];
        r.request = info->request.variant.str() + " " + info->request.str();
        if (r.tree.empty()) r.tree = info->tree_hash;
      }
    }
    return WalkAction::kContinue;
  };
  TRY(walk_sorted(l.requests_dir, visit));
  if (records) {
    for (auto& [dir, r] : by_dir) {
      // Directories whose buildinfo gave no tree are dropped. One with a link but no buildinfo is
      // shown by its relative path, such as "linux-x64-debug/a".
      if (r.tree.empty()) continue;
      if (r.request.empty()) r.request = dir;
      records->push_back(std::move(r));
    }
  }
  return trees;
}

// One manifest found in the store. Its mark is the manifest's modification time, not that of the
// cached directory, so restoring or touching the manifest is what renews a tree.
struct Tree {
  uint64_t manifest_bytes = 0;
  int64_t mark = 0;
  std::vector<std::string> blobs;  // distinct
  bool cached = false;             // has a tree-cache directory
  DirUsage cache;
  bool reachable = false;
  std::vector<size_t> traces;  // indexes into Survey::traces
};

struct Blob {
  uint64_t bytes = 0;
  int64_t mark = 0;
  Inode inode{};
  // The number of surveyed manifests that list this blob, reachable or not. make_plan counts it
  // down as it takes trees, and the blob goes when it reaches zero.
  int refs = 0;
};

struct Trace {
  std::string path;
  bool deep = false;
  // The first field of the trace's text, or empty when the file could not be read or has no
  // fields.
  std::string tree;
  uint64_t bytes = 0;
  int64_t mark = 0;
};

// An item that is removed whole and shares no reference count with others, so its own mark and
// bytes are enough to plan it.
struct PlainItem {
  std::string path;
  std::string tree;  // a tree-cache directory's tree; empty for a snapshot
  int64_t mark = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Everything in the store, as found without a lock.
struct Survey {
  std::unordered_map<std::string, Tree> trees;
  std::unordered_map<std::string, Blob> blobs;
  std::vector<Trace> traces;
  std::vector<PlainItem> orphan_dirs;  // tree-cache directories without a manifest
  std::vector<PlainItem> snapshots;
  std::vector<bool> newest_snapshot;  // by index into snapshots
  StoreCount leftovers;
  std::unordered_set<std::string> reachable;
  std::vector<Record> records;
};

// The passes depend on their order. Blobs come first because dir_usage needs their inodes,
// manifests come before cached directories and traces because both are matched against s.trees,
// and the records are read last. With with_records false, s.records stays empty.
Result<Survey> survey_store(const StoreLayout& l, bool with_records) {
  Survey s;
  Cas cas(l.cas_dir, l.tree_cache_dir);
  // Counts an entry whose name is not a hash and returns true, which tells the calling pass to
  // skip it. Such entries are kept out of trees, blobs and traces and so cannot enter a plan.
  auto leftover = [&](std::string_view name, const struct stat& st) {
    if (!is_hash(name)) {
      ++s.leftovers.files;
      s.leftovers.bytes += static_cast<uint64_t>(st.st_size);
      return true;
    }
    return false;
  };
  InodeSet blob_inodes;
  for_each_fanned(cas.blob_dir(),
                  [&](std::string_view name, const std::string&, const struct stat& st) {
                    if (leftover(name, st) || !S_ISREG(st.st_mode)) return;
                    Blob& b = s.blobs[std::string(name)];
                    b.bytes = static_cast<uint64_t>(st.st_size);
                    b.mark = mtime_ns(st);
                    b.inode = Inode{st.st_dev, st.st_ino};
                    blob_inodes.insert(b.inode);
                  });
  for_each_fanned(cas.tree_dir(),
                  [&](std::string_view name, const std::string& file, const struct stat& st) {
                    if (leftover(name, st) || !S_ISREG(st.st_mode)) return;
                    Tree& t = s.trees[std::string(name)];
                    t.manifest_bytes = static_cast<uint64_t>(st.st_size);
                    t.mark = mtime_ns(st);
                    std::vector<TreeEntry> entries;
                    if (auto text = read_file(file)) (void)parse_tree_manifest(*text, entries);
                    // A tree holding the same content in two files names that blob twice. Keeping
                    // it once makes refs count manifests and not entries, which the single
                    // decrement per tree in make_plan relies on.
                    std::unordered_set<std::string> seen;
                    for (TreeEntry& e : entries) {
                      if (seen.insert(e.blob_hash).second)
                        t.blobs.push_back(std::move(e.blob_hash));
                    }
                  });
  for (auto& [hash, t] : s.trees) {
    for (const std::string& b : t.blobs) {
      // A manifest may list a blob that the blob pass did not find; it is passed over here and no
      // empty Blob is created for it.
      if (auto it = s.blobs.find(b); it != s.blobs.end()) ++it->second.refs;
    }
  }
  for_each_fanned(l.tree_cache_dir, [&](std::string_view name, const std::string& dir,
                                        const struct stat& st) {
    if (leftover(name, st)) return;
    DirUsage usage = dir_usage(dir, blob_inodes);
    if (auto it = s.trees.find(std::string(name)); it != s.trees.end()) {
      it->second.cached = true;
      it->second.cache = usage;
    } else {
      // The hash is kept with the directory so that carry_out can look once more for a manifest
      // before removing it.
      s.orphan_dirs.push_back({dir, std::string(name), mtime_ns(st), usage.files, usage.own_bytes});
    }
  });
  for (bool deep : {false, true}) {
    const std::string dir = path::join({l.store_dir, "trace", deep ? "deep" : "shallow"});
    for_each_fanned(dir,
                    [&](std::string_view name, const std::string& file, const struct stat& st) {
                      if (leftover(name, st) || !S_ISREG(st.st_mode)) return;
                      Trace t{file, deep, "", static_cast<uint64_t>(st.st_size), mtime_ns(st)};
                      if (auto text = read_file(file)) {
                        std::vector<std::string> fields = split_fields(*text);
                        if (!fields.empty()) t.tree = fields.front();
                      }
                      s.traces.push_back(std::move(t));
                    });
  }
  // Done after both trace passes, when the vector has its final size and each index can be stored
  // in the tree that the trace leads to.
  for (size_t i = 0; i < s.traces.size(); ++i) {
    if (auto it = s.trees.find(s.traces[i].tree); it != s.trees.end()) {
      it->second.traces.push_back(i);
    }
  }
  // Snapshots: <store>/snapshot/<variant>/<key>; the newest of each
  // variant is the one a restore would most likely want.
  const std::string snapshot_dir = path::join(l.store_dir, "snapshot");
  if (auto variants = list_dir_sorted(snapshot_dir)) {
    for (const std::string& v : *variants) {
      const std::string vdir = path::join(snapshot_dir, v);
      auto keys = list_dir_sorted(vdir);
      if (!keys) continue;
      // Starts at the index the variant's first snapshot will get. With three snapshots already
      // listed it is 3, so the first one pushed becomes the newest, and a later one at index 4
      // replaces it only if its mark is strictly greater. A tie keeps the name that sorts first.
      size_t newest = s.snapshots.size();
      for (const std::string& k : *keys) {
        const std::string file = path::join(vdir, k);
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (is_leftover_name(k)) {
          ++s.leftovers.files;
          s.leftovers.bytes += static_cast<uint64_t>(st.st_size);
          continue;
        }
        s.snapshots.push_back({file, "", mtime_ns(st), 1, static_cast<uint64_t>(st.st_size)});
        s.newest_snapshot.push_back(false);
        if (newest == s.snapshots.size() - 1 ||
            s.snapshots.back().mark > s.snapshots[newest].mark) {
          newest = s.snapshots.size() - 1;
        }
      }
      // A variant directory without a usable snapshot leaves newest equal to the size, and the
      // test keeps that index from being used.
      if (newest < s.snapshots.size()) s.newest_snapshot[newest] = true;
    }
  }
  TRY_ASSIGN(s.reachable, reachable_trees(l, with_records ? &s.records : nullptr));
  for (const std::string& hash : s.reachable) {
    // A record may name a tree that has no manifest in the store; there is then nothing to flag.
    if (auto it = s.trees.find(hash); it != s.trees.end()) it->second.reachable = true;
  }
  return s;
}

// Leaves out the tree's blobs and traces. Blobs can be shared between trees, so survey_bytes adds
// each once from its own table.
uint64_t tree_own_bytes(const Tree& t) { return t.manifest_bytes + t.cache.own_bytes; }

// What one collection removes.
struct Plan {
  std::vector<std::string> trees;
  std::vector<std::string> blobs;
  std::vector<size_t> traces;
  // Pointers into the Survey's orphan_dirs and snapshots, which become invalid if either vector
  // reallocates.
  std::vector<const PlainItem*> plain;  // orphan tree-cache directories and snapshots
  uint64_t total_bytes = 0;             // before
  uint64_t removed_bytes = 0;
};

uint64_t survey_bytes(const Survey& s) {
  uint64_t total = 0;
  for (const auto& [h, b] : s.blobs) total += b.bytes;
  for (const auto& [h, t] : s.trees) total += tree_own_bytes(t);
  for (const Trace& t : s.traces) total += t.bytes;
  for (const PlainItem& p : s.orphan_dirs) total += p.bytes;
  for (const PlainItem& p : s.snapshots) total += p.bytes;
  return total;
}

// Changes the survey by using up the blobs' reference counts, so a survey can be planned only
// once. A running total starts at the full size and falls with each item taken, which is how the
// size limit is known to be met. No file is touched here.
Plan make_plan(Survey& s, const GcOptions& o, int64_t now) {
  Plan plan;
  plan.total_bytes = survey_bytes(s);
  // Items last used at or before this moment have outlived the grace period. With a grace of 120
  // s, something used 100 s ago is not settled, and something used 130 s ago is.
  const int64_t settled = now - ns(o.grace);
  uint64_t total = plan.total_bytes;
  // Traces that lead nowhere go in any case.
  for (size_t i = 0; i < s.traces.size(); ++i) {
    const Trace& t = s.traces[i];
    if (!s.trees.contains(t.tree) && t.mark <= settled) {
      plan.traces.push_back(i);
      total -= t.bytes;
    }
  }
  struct Candidate {
    int64_t mark;
    enum class Kind { kTree, kBlob, kPlain } kind;
    std::string hash;
    const PlainItem* item = nullptr;
  };
  std::vector<Candidate> candidates;
  for (const auto& [hash, t] : s.trees) {
    if (!t.reachable) candidates.push_back({t.mark, Candidate::Kind::kTree, hash});
  }
  for (const auto& [hash, b] : s.blobs) {
    // Blobs that some manifest lists are not candidates themselves; they can leave only through
    // their trees below.
    if (b.refs == 0) candidates.push_back({b.mark, Candidate::Kind::kBlob, hash});
  }
  for (const PlainItem& p : s.orphan_dirs) {
    candidates.push_back({p.mark, Candidate::Kind::kPlain, "", &p});
  }
  for (size_t i = 0; i < s.snapshots.size(); ++i) {
    if (!s.newest_snapshot[i]) {
      candidates.push_back({s.snapshots[i].mark, Candidate::Kind::kPlain, "", &s.snapshots[i]});
    }
  }
  // Oldest first, all kinds mixed together. The order among equal marks is unspecified.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.mark < b.mark; });
  // Used before this is too old; without an age limit, nothing is.
  const int64_t expired =
      o.limits.max_age ? now - ns(*o.limits.max_age) : std::numeric_limits<int64_t>::min();
  for (const Candidate& c : candidates) {
    // Trees are had only under the store lock; what else a process may be
    // using without it (a blob a fetch has just handed to a recipe, an
    // upload to `yot serve`) waits out the grace period.
    if (c.kind != Candidate::Kind::kTree && c.mark > settled) continue;
    bool too_old = c.mark < expired;
    bool too_big = o.limits.max_size && total > *o.limits.max_size;
    // Stopping is enough because later candidates are at least as recent, so none of them can be
    // too old, and the total changes only when something is taken. With a limit of 9000 and three
    // trees of 4001-byte blobs, taking the oldest brings the total from above 12003 to a little
    // above 8002, and the next turn ends the loop.
    if (!too_old && !too_big) break;
    switch (c.kind) {
      case Candidate::Kind::kTree: {
        Tree& t = s.trees.at(c.hash);
        plan.trees.push_back(c.hash);
        total -= tree_own_bytes(t);
        for (size_t i : t.traces) {
          plan.traces.push_back(i);
          total -= s.traces[i].bytes;
        }
        for (const std::string& b : t.blobs) {
          auto it = s.blobs.find(b);
          // A blob listed by two planned trees drops from 2 to 1 with the first and goes with the
          // second. Reachable trees are not candidates and never give up their count, so a blob
          // they list stays above zero.
          if (it == s.blobs.end() || --it->second.refs != 0) continue;
          plan.blobs.push_back(b);
          total -= it->second.bytes;
        }
        break;
      }
      case Candidate::Kind::kBlob:
        // These started with no references while the tree branch takes only blobs whose count
        // falls to zero, so no blob is planned or subtracted twice.
        plan.blobs.push_back(c.hash);
        total -= s.blobs.at(c.hash).bytes;
        break;
      case Candidate::Kind::kPlain:
        plan.plain.push_back(c.item);
        total -= c.item->bytes;
        break;
    }
  }
  plan.removed_bytes = plan.total_bytes - total;
  return plan;
}

// Returns -1 for a file that is gone. That matches no mark from 1970 onwards, so comparing with
// the surveyed mark rejects vanished and changed files in one test.
int64_t current_mark(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return -1;
  return mtime_ns(st);
}

// Under the exclusive store lock: drops from the plan whatever became
// reachable or was used since the survey, keeps every blob that a manifest
// staying in the store lists, then removes. Returns the report.
Result<GcReport> carry_out(const StoreLayout& l, Survey& s, Plan& plan, const GcOptions& o) {
  Cas cas(l.cas_dir, l.tree_cache_dir);
  // Taken before the records are read again, and held by the local variable until the function
  // returns. An error in either of these two steps returns before anything is removed.
  TRY_ASSIGN(StoreLock lock, StoreLock::exclusive(l.store_dir));
  TRY_ASSIGN(std::unordered_set<std::string> reachable, reachable_trees(l));
  std::unordered_set<std::string> removing;
  std::vector<std::string> trees;
  for (const std::string& hash : plan.trees) {
    const Tree& t = s.trees.at(hash);
    if (reachable.contains(hash) || current_mark(cas.tree_path(hash)) != t.mark) continue;
    removing.insert(hash);
    trees.push_back(hash);
  }
  // Every blob that a staying manifest lists stays, including manifests
  // written since the survey.
  std::unordered_set<std::string> wanted;
  auto want = [&](const std::vector<std::string>& blobs) {
    for (const std::string& b : blobs) wanted.insert(b);
  };
  // This covers trees that were just dropped from the plan as well as those never in it. If a
  // planned tree became current since the survey, the blobs that make_plan released on its account
  // are protected again here.
  for (const auto& [hash, t] : s.trees) {
    if (!removing.contains(hash)) want(t.blobs);
  }
  for_each_fanned(cas.tree_dir(),
                  [&](std::string_view name, const std::string& file, const struct stat&) {
                    // Surveyed manifests were handled in the loop above, so only the ones that are
                    // new since then are read.
                    if (!is_hash(name) || s.trees.contains(std::string(name))) return;
                    std::vector<TreeEntry> entries;
                    if (auto text = read_file(file)) (void)parse_tree_manifest(*text, entries);
                    for (TreeEntry& e : entries) wanted.insert(std::move(e.blob_hash));
                  });

  GcReport r;
  auto removed = [&](uint64_t files, uint64_t bytes) {
    r.removed_files += files;
    r.removed_bytes += bytes;
  };
  for (const std::string& hash : trees) {
    const Tree& t = s.trees.at(hash);
    // The directory first, then the manifest: what is left after an
    // interruption can still be restored or is plainly gone.
    if (t.cached) {
      atomic_remove(cas.tree_cache_path(hash));
      removed(t.cache.files, t.cache.own_bytes);
    }
    // Counted only when the unlink succeeds, so a manifest that could not be removed does not
    // inflate the report.
    if (::unlink(cas.tree_path(hash).c_str()) == 0) removed(1, t.manifest_bytes);
  }
  for (size_t i : plan.traces) {
    const Trace& t = s.traces[i];
    // A trace rewritten since the survey may lead to a tree that stays.
    auto text = read_file(t.path);
    if (!text) continue;
    std::vector<std::string> fields = split_fields(*text);
    const std::string tree = fields.empty() ? "" : fields.front();
    bool leads_nowhere = !path_exists(cas.tree_path(tree));
    // A trace goes in two cases: it leads to a tree being removed, or its tree has no manifest and
    // is still the one the survey saw. One rewritten to name a different absent tree is left
    // alone.
    if (!removing.contains(tree) && !(leads_nowhere && tree == t.tree)) continue;
    if (::unlink(t.path.c_str()) == 0) removed(1, t.bytes);
  }
  for (const std::string& hash : plan.blobs) {
    if (wanted.contains(hash)) continue;
    const Blob& b = s.blobs.at(hash);
    // A changed mark means the blob was written or touched after the survey, so someone may be
    // about to use it.
    if (current_mark(cas.blob_path(hash)) != b.mark) continue;
    if (::unlink(cas.blob_path(hash).c_str()) == 0) removed(1, b.bytes);
  }
  for (const PlainItem* p : plan.plain) {
    if (current_mark(p->path) != p->mark) continue;
    // The survey lists manifests before the tree cache: a tree committed
    // in between looked like a directory without a manifest.
    if (!p->tree.empty() && path_exists(cas.tree_path(p->tree))) continue;
    atomic_remove(p->path);
    removed(p->files, p->bytes);
  }
  // Temporary names of writers that are gone.
  auto owner = [](std::string_view name) { return tmp_sibling_owner(name); };
  // The sweeps add to the number of removed files but not to the removed bytes.
  r.removed_files += sweep_orphans(l.store_dir, 4, o.grace, owner);
  r.removed_files += sweep_orphans(l.tree_cache_dir, 2, o.grace, owner);
  // The subtraction is unsigned, so the removed bytes are capped at the total: 270 before and 135
  // removed leaves 135, and a larger removal gives 0 and not a huge number.
  r.kept_bytes = plan.total_bytes - std::min(plan.total_bytes, r.removed_bytes);
  return r;
}

}  // namespace

Result<GcReport> collect_store(const StoreLayout& layout, const GcOptions& options) {
  TRY_ASSIGN(Survey s, survey_store(layout, false));
  Plan plan = make_plan(s, options, now_ns());
  // A dry run reports from the plan alone and takes no lock, so a real run may remove less if
  // trees come into use meanwhile.
  if (options.dry_run) {
    GcReport r;
    for (const std::string& hash : plan.trees) {
      const Tree& t = s.trees.at(hash);
      // One for the manifest plus the files of the cached directory, which stay at 0 for a tree
      // without one. Blobs and traces are added from their own lists below.
      r.removed_files += 1 + t.cache.files;
    }
    r.removed_files += plan.blobs.size() + plan.traces.size();
    for (const PlainItem* p : plan.plain) r.removed_files += p->files;
    r.removed_bytes = plan.removed_bytes;
    r.kept_bytes = plan.total_bytes - plan.removed_bytes;
    return r;
  }
  // With nothing planned, the exclusive lock is not taken.
  if (plan.trees.empty() && plan.blobs.empty() && plan.traces.empty() && plan.plain.empty()) {
    GcReport r;
    r.kept_bytes = plan.total_bytes;
    return r;
  }
  return carry_out(layout, s, plan, options);
}

std::string gc_summary(const GcReport& r, bool dry_run) {
  return fmt::format("gc: {} {} files, {}; kept {}", dry_run ? "would remove" : "removed",
                     format_count(r.removed_files), format_bytes(r.removed_bytes),
                     format_bytes(r.kept_bytes));
}

Result<StoreStats> store_stats(const StoreLayout& layout, size_t largest) {
  // Records are gathered only when the largest outputs are asked for, since nothing else here uses
  // them.
  TRY_ASSIGN(Survey s, survey_store(layout, largest > 0));
  StoreStats st;
  auto add = [](KindStats& k, uint64_t files, uint64_t bytes, bool reachable) {
    k.all.files += files;
    k.all.bytes += bytes;
    if (reachable) {
      k.reachable.files += files;
      k.reachable.bytes += bytes;
    }
  };
  // Blob::refs counts unreachable manifests too, so it cannot tell which blobs are current. This
  // set must be complete before the blobs are counted, and it lets a shared blob count once.
  std::unordered_set<std::string> reachable_blobs;
  for (const auto& [hash, t] : s.trees) {
    add(st.trees, 1, t.manifest_bytes, t.reachable);
    if (t.cached) add(st.tree_cache, t.cache.files, t.cache.own_bytes, t.reachable);
    if (t.reachable) reachable_blobs.insert(t.blobs.begin(), t.blobs.end());
  }
  for (const PlainItem& p : s.orphan_dirs) add(st.tree_cache, p.files, p.bytes, false);
  for (const auto& [hash, b] : s.blobs) add(st.blobs, 1, b.bytes, reachable_blobs.contains(hash));
  for (const Trace& t : s.traces) {
    auto it = s.trees.find(t.tree);
    add(t.deep ? st.deep_traces : st.shallow_traces, 1, t.bytes,
        it != s.trees.end() && it->second.reachable);
  }
  for (size_t i = 0; i < s.snapshots.size(); ++i) {
    // Records do not name snapshots, so the newest of each variant, which make_plan spares, is
    // what counts as reachable.
    add(st.snapshots, 1, s.snapshots[i].bytes, s.newest_snapshot[i]);
  }
  st.leftovers = s.leftovers;
  struct stat hs;
  if (::stat(layout.hash_cache.c_str(), &hs) == 0) {
    st.hash_cache_bytes = static_cast<uint64_t>(hs.st_size);
  }
  // survey_bytes covers neither leftovers nor the hash cache, so both are added here. The total
  // can therefore exceed what the collector holds against the size limit.
  st.total_bytes = survey_bytes(s) + st.leftovers.bytes + st.hash_cache_bytes;
  if (largest > 0) {
    Cas cas(layout.cas_dir, layout.tree_cache_dir);
    for (const Record& rec : s.records) {
      OutputSize o{rec.request, 0};
      auto entries = cas.read_tree_manifest(rec.tree);
      if (!entries) continue;
      for (const TreeEntry& e : *entries) {
        // Adds per entry, not per distinct blob: two files with the same 10 bytes make 20, the
        // size of the output as laid out and not its cost in the store.
        if (auto it = s.blobs.find(e.blob_hash); it != s.blobs.end()) o.bytes += it->second.bytes;
      }
      st.largest.push_back(std::move(o));
    }
    std::sort(st.largest.begin(), st.largest.end(), [](const OutputSize& a, const OutputSize& b) {
      // Equal sizes are ordered by request name, so the listing does not depend on the order the
      // sort leaves ties in.
      return a.bytes != b.bytes ? a.bytes > b.bytes : a.request < b.request;
    });
    if (st.largest.size() > largest) st.largest.resize(largest);
  }
  return st;
}

}  // namespace yot
