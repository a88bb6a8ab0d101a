/*
 * Keeps a recency list and a map from path to list node in step under one mutex, with a running
 * byte total. A scan at startup fills them through the same call that later reports writes. When a
 * write lifts the total past the limit it wakes the eviction thread, which takes entries off the
 * index under the lock and unlinks their files after releasing it.
 */
#include "cli/cache_bound.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/walk.h"

namespace yot {
namespace {

// A writer's temporary sibling ("x.tmp.<suffix>", "x.lnk.<suffix>"): not
// part of what is served, and gone once its writer renames it.
bool is_temporary(std::string_view rel) {
  // Only the last path component is tested, and the marker needs both dots: "a.tmp.1" matches,
  // "a.tmp" does not.
  const std::string name = path::base(rel);
  return name.find(".tmp.") != name.npos || name.find(".lnk.") != name.npos ||
         name.find(".old.") != name.npos;
}

}  // namespace

Result<std::unique_ptr<CacheBound>> CacheBound::start(std::string dir, uint64_t limit) {
  std::unique_ptr<CacheBound> bound(new CacheBound(std::move(dir), limit));
  std::vector<std::tuple<int64_t, std::string, uint64_t>> found;  // mtime, path, size
  if (path_exists(bound->dir_)) {
    TRY(walk_sorted(bound->dir_, [&](const WalkEntry& e) -> Result<WalkAction> {
      if (e.kind != EntryKind::kFile || is_temporary(e.rel)) return WalkAction::kContinue;
      struct stat st {};
      std::string file = path::join(bound->dir_, e.rel);
      if (::stat(file.c_str(), &st) == 0) {
        // The leading "/" makes these keys equal to those that used() and stored() are given.
        found.emplace_back(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                           "/" + std::string(e.rel), static_cast<uint64_t>(st.st_size));
      }
      return WalkAction::kContinue;
    }));
  }
  // Tuples compare by mtime first, then path, so the oldest file is stored first and ends up at
  // the front of the list.
  std::sort(found.begin(), found.end());
  for (auto& [mtime, rel, size] : found) bound->stored(rel, size);
  // No wakeup is lost by starting the thread after the fill: evict_loop() tests the total before
  // it first waits.
  TRY_ASSIGN(Thread t, spawn_thread([b = bound.get()] { b->evict_loop(); }));
  bound->thread_ = std::move(t);
  return bound;
}

CacheBound::~CacheBound() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Empty when start() failed to spawn the thread.
  if (thread_) thread_->join();
}

void CacheBound::used(const std::string& rel) {
  MutexLock lock(mu_);
  auto it = index_.find(rel);
  // Splicing moves the node without invalidating the iterator held in index_.
  if (it != index_.end()) lru_.splice(lru_.end(), lru_, it->second);
}

void CacheBound::stored(const std::string& rel, uint64_t size) {
  bool over = false;
  {
    MutexLock lock(mu_);
    auto it = index_.find(rel);
    if (it != index_.end()) {
      bytes_ -= it->second->size;
      it->second->size = size;
      lru_.splice(lru_.end(), lru_, it->second);
    } else {
      lru_.push_back({rel, size});
      index_.emplace(rel, std::prev(lru_.end()));
    }
    bytes_ += size;
    over = bytes_ > limit_;
  }
  if (over) wake_.notify_one();
}

uint64_t CacheBound::files() const {
  MutexLock lock(mu_);
  return index_.size();
}

uint64_t CacheBound::bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

uint64_t CacheBound::evicted() const {
  MutexLock lock(mu_);
  return evicted_;
}

void CacheBound::wait_within_limit() {
  MutexLock lock(mu_);
  while (bytes_ > limit_ || removing_) fits_.wait(mu_);
}

void CacheBound::evict_loop() {
  // Dividing first cannot overflow; a limit of 4000 gives 3600.
  const uint64_t target = limit_ / 10 * 9;
  for (;;) {
    std::vector<std::string> victims;
    {
      MutexLock lock(mu_);
      while (!stopping_ && bytes_ <= limit_) wake_.wait(mu_);
      if (stopping_) return;
      while (bytes_ > target && !lru_.empty()) {
        Entry& oldest = lru_.front();
        bytes_ -= oldest.size;
        victims.push_back(std::move(oldest.rel));
        // The path has been moved out of the entry, so the key is read from victims.
        index_.erase(victims.back());
        lru_.pop_front();
      }
      evicted_ += victims.size();
      // Set under the same lock that lowered bytes_, so wait_within_limit() cannot return before
      // the unlinks are done.
      removing_ = true;
    }
    // A reader that already opened a file keeps its bytes.
    for (const std::string& rel : victims) (void)::unlink(path::join(dir_, rel).c_str());
    MutexLock lock(mu_);
    removing_ = false;
    fits_.notify_all();
  }
}

}  // namespace yot
