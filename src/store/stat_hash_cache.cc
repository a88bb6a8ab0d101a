#include "store/stat_hash_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {
namespace {

// The first bytes of the file. Another header, another version or another
// byte order makes the whole file foreign.
constexpr std::string_view kHeader = "yot hash cache 1\n";

// A record: the body's length (uint32), its checksum (uint64), the body:
// device, inode (uint64), size, modification and status-change times
// (int64 nanoseconds), the hash (64 hexadecimal digits), the path. All
// numbers in the machine's byte order: the file describes this machine's
// files and is never carried elsewhere.
constexpr size_t kPrefixSize = 4 + 8;
constexpr size_t kHashSize = 64;
constexpr size_t kFixedBodySize = 5 * 8 + kHashSize;
// Longer paths are hashed every time rather than recorded.
constexpr size_t kMaxPathSize = 4096;

// How much older than the moment its hashing began a file's times must be
// for its entry to be recorded: well above the tick of the clock that
// stamps files (a few milliseconds) and above small clock differences.
// Times without any nanoseconds come from a file system that keeps whole
// seconds (or two), which needs a wider margin.
constexpr int64_t kRacyMarginNs = 1'000'000'000;
constexpr int64_t kCoarseRacyMarginNs = 3'000'000'000;

// A checksum against damage, not against intent: whoever can write the
// build directory can change its results anyway.
uint64_t checksum(std::string_view bytes) {
  constexpr uint64_t kMul = 0xff51afd7ed558ccdULL;
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  h = (h ^ tail) * kMul;
  h ^= h >> 32;
  return h;
}

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::string encode(const std::string& path, const FileStatus& s, const std::string& hash) {
  std::string body;
  body.reserve(kFixedBodySize + path.size());
  put(body, s.dev);
  put(body, s.ino);
  put(body, s.size);
  put(body, s.mtime_ns);
  put(body, s.ctime_ns);
  body += hash;
  body += path;
  std::string record;
  record.reserve(kPrefixSize + body.size());
  put(record, static_cast<uint32_t>(body.size()));
  put(record, checksum(body));
  record += body;
  return record;
}

int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether an entry for a file with this status, hashed from `moment` on,
// can be trusted later (see the racy rule in the header).
bool safely_older(const FileStatus& s, int64_t moment) {
  constexpr int64_t kSecond = 1'000'000'000;
  bool whole_seconds = s.mtime_ns % kSecond == 0 && s.ctime_ns % kSecond == 0;
  int64_t margin = whole_seconds ? kCoarseRacyMarginNs : kRacyMarginNs;
  return std::max(s.mtime_ns, s.ctime_ns) < moment - margin;
}

// An exclusive lock on the cache's sibling lock file, held while it lives.
Result<UniqueFd> lock_exclusive(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_error("open", lock_path, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error("flock", lock_path, errno);
  }
  return fd;
}

}  // namespace

FileStatus FileStatus::of(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStatus{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

StatHashCache::StatHashCache(std::string file, Clock clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock(realtime_ns)) {}

bool StatHashCache::parse_records(std::string_view bytes,
                                  std::unordered_map<std::string_view, Entry>& into,
                                  size_t& count) const {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kPrefixSize) return false;
    const char* p = bytes.data() + pos;
    auto body_size = get<uint32_t>(p);
    if (body_size < kFixedBodySize || body_size > kFixedBodySize + kMaxPathSize ||
        body_size > bytes.size() - pos - kPrefixSize) {
      return false;
    }
    std::string_view body(p + kPrefixSize, body_size);
    if (get<uint64_t>(p + 4) != checksum(body)) return false;
    Entry e;
    e.status = FileStatus{get<uint64_t>(body.data()), get<uint64_t>(body.data() + 8),
                          get<int64_t>(body.data() + 16), get<int64_t>(body.data() + 24),
                          get<int64_t>(body.data() + 32)};
    e.hash = body.substr(40, kHashSize);
    e.record = bytes.substr(pos, kPrefixSize + body_size);
    into.insert_or_assign(body.substr(kFixedBodySize), e);
    ++count;
    pos += kPrefixSize + body_size;
  }
  return true;
}

void StatHashCache::load() {
  MutexLock lock(mu_);
  auto bytes = read_file(file_);
  if (!bytes) {
    // Missing is the usual first build; anything else is rewritten.
    rewrite_ = !bytes.error().is_not_found();
    return;
  }
  loaded_bytes_ = std::move(*bytes);
  std::string_view all = loaded_bytes_;
  if (!all.starts_with(kHeader)) {
    rewrite_ = true;
    return;
  }
  // A typical record is a little over a hundred bytes.
  entries_.reserve(all.size() / 128 + 16);
  rewrite_ = !parse_records(all.substr(kHeader.size()), entries_, records_on_disk_);
}

Result<std::string> StatHashCache::hash_file(const std::string& path, mode_t* mode) {
  std::call_once(loaded_, [this] { load(); });
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ReaderLock lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.status == FileStatus::of(st)) {
      if (mode) *mode = st.st_mode;
      return std::string(it->second.hash);
    }
  }
  // The moment comes before the status that the entry records: a change
  // after it gives the file later times than any trusted entry has.
  const int64_t moment = clock_();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", path, errno);
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  TRY_ASSIGN(std::string hash, hash_fd(fd.get(), path));
  ++files_read_;
  if (mode) *mode = st.st_mode;
  FileStatus status = FileStatus::of(st);
  if (regular && path.size() <= kMaxPathSize && safely_older(status, moment)) {
    record(path, status, hash);
  }
  return hash;
}

void StatHashCache::record(const std::string& path, const FileStatus& status,
                           const std::string& hash) {
  MutexLock lock(mu_);
  const std::string& rec = made_.emplace_back(encode(path, status, hash));
  std::string_view body = std::string_view(rec).substr(kPrefixSize);
  entries_.insert_or_assign(body.substr(kFixedBodySize),
                            Entry{status, body.substr(40, kHashSize), rec});
}

std::string StatHashCache::merged_file(std::string_view on_disk, size_t unsaved_from) const {
  // Ordered by path, so the rewritten file does not depend on the hash
  // map's order.
  std::map<std::string_view, std::string_view> records;
  for (const auto& [path, e] : entries_) records.insert_or_assign(path, e.record);
  std::unordered_map<std::string_view, Entry> theirs;
  size_t count = 0;
  if (on_disk.starts_with(kHeader)) {
    (void)parse_records(on_disk.substr(kHeader.size()), theirs, count);
  }
  for (const auto& [path, e] : theirs) records.insert_or_assign(path, e.record);
  for (size_t i = unsaved_from; i < made_.size(); ++i) {
    std::string_view rec = made_[i];
    records.insert_or_assign(rec.substr(kPrefixSize + kFixedBodySize), rec);
  }
  std::string out(kHeader);
  for (const auto& [path, rec] : records) out += rec;
  return out;
}

Result<void> StatHashCache::save() {
  std::call_once(loaded_, [this] { load(); });
  MutexLock lock(mu_);
  const size_t unsaved = made_.size() - saved_;
  if (unsaved == 0 && !rewrite_) return {};
  TRY_ASSIGN(UniqueFd file_lock, lock_exclusive(file_ + ".lock"));
  // Mostly superseded records make loading slower than a rewrite costs.
  bool rewrite = rewrite_ || records_on_disk_ + unsaved > 2 * entries_.size() + 1024;
  if (!rewrite) {
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.valid()) {
      std::string out;
      for (size_t i = saved_; i < made_.size(); ++i) out += made_[i];
      TRY(write_full(fd.get(), out, file_));
      TRY(fd.close(file_));
      records_on_disk_ += unsaved;
      saved_ = made_.size();
      return {};
    }
    if (errno != ENOENT) return os_error("open", file_, errno);
  }
  // Whatever other processes wrote since this one loaded is kept.
  std::string on_disk = read_file(file_).value_or("");
  std::string out = merged_file(on_disk, saved_);
  TRY(atomic_write(file_, out));
  records_on_disk_ = entries_.size();
  saved_ = made_.size();
  rewrite_ = false;
  return {};
}

}  // namespace yot
