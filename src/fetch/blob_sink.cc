#include "fetch/blob_sink.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/thread.h"

namespace yot::fetch {
namespace {

// Writes reach the file in pieces of this size; the network hands over
// much smaller ones.
constexpr size_t kWriteBuffer = 1 << 20;

std::string random_suffix() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Without randomness the counter and process id still keep names apart.
  if (got < sizeof bytes) return tmp_suffix();
  return to_hex(bytes, sizeof bytes);
}

}  // namespace

// Hashes the buffers it is given, one at a time and in the order given, on
// a thread of its own. The caller hands over a filled buffer and gets the
// worker's previous (hashed, emptied) buffer back to fill next, so two
// buffers alternate and nothing is allocated per piece.
class BlobSink::HashWorker {
 public:
  // nullptr when no thread can be started; the caller then hashes inline.
  static std::unique_ptr<HashWorker> start() {
    auto w = std::make_unique<HashWorker>();
    auto t = spawn_thread([raw = w.get()] { raw->run(); });
    if (!t) return nullptr;
    w->thread_ = std::move(*t);
    return w;
  }

  ~HashWorker() { stop(); }

  // Waits until the previous buffer is hashed, then swaps `buf` with it.
  void submit(std::string& buf) {
    MutexLock lock(mu_);
    while (busy_) cv_.wait(mu_);
    pending_.swap(buf);
    buf.clear();
    busy_ = true;
    cv_.notify_all();
  }

  // Waits for the last buffer, ends the thread and returns the hash.
  std::string finish() {
    stop();
    return hash_from_hasher(hasher_);
  }

 private:
  void run() {
    MutexLock lock(mu_);
    for (;;) {
      while (!busy_ && !stopping_) cv_.wait(mu_);
      if (!busy_) return;  // stopping with nothing left
      lock.unlock();
      hasher_.update(pending_);  // pending_ is ours while busy_
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  void stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  Mutex mu_;
  CondVar cv_;
  bool busy_ GUARDED_BY(mu_) = false;  // pending_ waits to be hashed
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string pending_;  // the worker's while busy_, the caller's otherwise
  Hasher hasher_;        // the worker's until it has stopped
  Thread thread_;
};

Result<BlobSink> BlobSink::create(const Cas& cas, bool anonymous) {
  std::string dir = cas.blob_dir();
  // A failure shows when the file is created.
  (void)make_dirs(dir);
  if (anonymous) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return BlobSink(cas, fd, "", path::join(dir, "fetch-*.tmp"));
    // File systems without anonymous files say so in several ways; any
    // failure falls back to a named file, whose error is the one to report.
  }
  for (int attempt = 0;; ++attempt) {
    // The process id at the end lets the store's sweep remove the file of
    // a killed download.
    std::string tmp = path::join(dir, "fetch-" + random_suffix() + ".tmp." + tmp_suffix());
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return BlobSink(cas, fd, tmp, tmp);
    if (errno != EEXIST || attempt >= 10) return os_error("open", tmp, errno);
  }
}

BlobSink::BlobSink(const Cas& cas, int fd, std::string tmp_path, std::string shown)
    : cas_(&cas), fd_(fd), tmp_path_(std::move(tmp_path)), shown_(std::move(shown)) {
  buf_.reserve(kWriteBuffer);
}

BlobSink::BlobSink(BlobSink&& other) noexcept
    : cas_(other.cas_),
      fd_(std::move(other.fd_)),
      tmp_path_(std::move(other.tmp_path_)),
      shown_(std::move(other.shown_)),
      hasher_(other.hasher_),
      worker_(std::move(other.worker_)),
      buf_(std::move(other.buf_)) {
  other.tmp_path_.clear();
}

BlobSink::~BlobSink() { discard(); }

void BlobSink::discard() {
  worker_.reset();
  fd_.reset();
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
  tmp_path_.clear();
}

Result<void> BlobSink::write(std::string_view data) {
  if (!fd_.valid()) return make_error("write {}: download already finished", shown_);
  while (!data.empty()) {
    size_t n = std::min(data.size(), kWriteBuffer - buf_.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == kWriteBuffer) TRY(flush(false));
  }
  return {};
}

Result<void> BlobSink::flush(bool last) {
  if (buf_.empty()) return {};
  TRY(write_full(fd_.get(), buf_, shown_));
  if (!worker_ && !last) worker_ = HashWorker::start();
  if (worker_) {
    worker_->submit(buf_);
    if (buf_.capacity() < kWriteBuffer) buf_.reserve(kWriteBuffer);
  } else {
    hasher_.update(buf_);
    buf_.clear();
  }
  return {};
}

std::string BlobSink::finish_hash() {
  if (!worker_) return hash_from_hasher(hasher_);
  std::string hash = worker_->finish();
  worker_.reset();
  return hash;
}

Result<std::string> BlobSink::commit() {
  if (!fd_.valid()) return make_error("write {}: download already finished", shown_);
  // Whatever happens below, the temporary file goes with this scope.
  struct Discard {
    BlobSink* s;
    ~Discard() { s->discard(); }
  } discard_at_end{this};

  TRY(flush(true));
  std::string hash = finish_hash();
  std::string dest = cas_->blob_path(hash);
  if (path_exists(dest)) return hash;
  TRY(make_dirs(path::dir(dest)));

  // One link publishes the whole file; a blob that appeared meanwhile is
  // the same bytes and is kept.
  int linked;
  if (tmp_path_.empty()) {
    std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
    linked = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::link(tmp_path_.c_str(), dest.c_str());
  }
  if (linked == 0 || errno == EEXIST) return hash;

  // No hard links here (or no /proc): copy the file into place instead.
  TRY(place_file_from_fd(dest, fd_.get(), shown_));
  return hash;
}

Result<std::string> store_stream(const Cas& cas, const Reader& reader) {
  TRY_ASSIGN(BlobSink sink, BlobSink::create(cas));
  std::string buf(kWriteBuffer, '\0');
  for (;;) {
    TRY_ASSIGN(size_t n, reader(buf.data(), buf.size()));
    if (n == 0) break;
    TRY(sink.write(std::string_view(buf.data(), n)));
  }
  return sink.commit();
}

}  // namespace yot::fetch
