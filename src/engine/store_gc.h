// Garbage collection of the store: what may leave `.yot/store` and
// `.yot/tree-cache`, and what the two hold.
//
// Kept always: every tree that a current record of any variant names (a
// request's `out` link, the tree hash of its buildinfo, its stamp when that
// is a tree hash), with its manifest, its blobs and its directory in the
// tree cache; the traces that lead to kept trees; the newest snapshot of
// each variant. Everything else is a candidate, taken oldest use first
// while the store is over its size limit, and whatever is older than the
// age limit. The use of a tree is the time of its manifest file, which
// builds set when they commit, restore or replace an output
// (Cas::mark_used); a blob no manifest lists, a snapshot and a tree-cache
// directory without a manifest count by their own time. A trace goes with
// its tree, or alone when its tree is gone.
//
// Trees are had only under the store lock (below), so a tree no record
// reaches goes as soon as the limits want it, however recently it was
// used. What processes may use without that lock waits out a grace period
// after its last use whatever the limits: a blob that no manifest lists (a
// fetch hands its download to a recipe by path; `yot serve` stores uploads
// without the lock), a tree-cache directory without a manifest, a
// snapshot, a trace that leads nowhere.
//
// Safety beside running builds: the collector surveys the store without a
// lock, then takes the store lock exclusively (store_lock.h), finds the
// reachable trees anew, lists the manifests written since the survey,
// keeps every blob that a manifest it does not remove lists, skips a tree
// whose use changed since the survey, and only then removes. A tree's
// directory goes before its manifest, and the manifest before its blobs,
// so an interrupted collection leaves trees that can still be restored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/config.h"
#include "store/cas.h"

namespace yot {

// Where the build directory keeps what the collector looks at.
struct StoreLayout {
  std::string base_dir;        // the build directory
  std::string store_dir;       // <base>/store: cas, trace, snapshot
  std::string cas_dir;         // <store>/cas: blob, tree
  std::string tree_cache_dir;  // <base>/tree-cache
  std::string requests_dir;    // <base>/v: the records of every variant
  std::string hash_cache;      // <base>/hash-cache

  static StoreLayout of(const std::string& base_dir);
  // The layout of a project: the build directory is the configured one
  // below the root.
  static StoreLayout for_project(const std::string& root, const Config& cfg);
};

// Marks the tree as used now (the time of its manifest file), the order in
// which collections keep what no record reaches. Does nothing for a hash
// of the wrong form or a tree the store lacks.
void mark_tree_used(const Cas& cas, std::string_view tree_hash);

// How long what is used without the store lock stays after its last use,
// whatever the limits (see above).
inline constexpr std::chrono::seconds kGcGrace{120};

struct GcOptions {
  StoreLimits limits;
  std::chrono::seconds grace = kGcGrace;
  bool dry_run = false;  // decide and report, remove nothing
};

struct GcReport {
  uint64_t removed_files = 0;  // blobs, manifests, traces, snapshots, tree-cache files
  uint64_t removed_bytes = 0;
  uint64_t kept_bytes = 0;  // what the store and tree cache hold afterwards
};

// Collects the store below `layout` down to the limits; nothing is removed
// when neither limit is set except what the age of leftovers allows (see
// above). Fails without removing anything when the records cannot be read
// (a partial view of them could make a current tree look unreachable).
Result<GcReport> collect_store(const StoreLayout& layout, const GcOptions& options);

// "gc: removed 1,234 files, 2.1 GiB; kept 3.4 GiB" ("would remove" for a
// dry run).
std::string gc_summary(const GcReport& report, bool dry_run);

struct StoreCount {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

struct KindStats {
  StoreCount all;
  StoreCount reachable;  // what current records keep
};

struct OutputSize {
  std::string request;  // the request's display form, with its variant
  uint64_t bytes = 0;   // the sum of its tree's files
};

struct StoreStats {
  KindStats blobs, trees, tree_cache, shallow_traces, deep_traces, snapshots;
  StoreCount leftovers;  // temporary names of interrupted writers
  uint64_t hash_cache_bytes = 0;
  uint64_t total_bytes = 0;
  std::vector<OutputSize> largest;  // current outputs, largest first
};

// What the store holds, counted as the collector counts it; with
// `largest` > 0 also that many of the largest current outputs.
Result<StoreStats> store_stats(const StoreLayout& layout, size_t largest);

}  // namespace yot
