/*
 * Compresses a byte stream into one gzip file using a pool of threads. write() fills a block and
 * submit() turns each full one into a Job that is both queued for the workers and appended to
 * in_flight; write_oldest() waits for the front of in_flight, so pieces reach the descriptor in
 * data order whichever worker ends first. The mutex guards the queue, the stop flag and each job's
 * done flag, while the other writer state belongs to the calling thread. finish() must be the last
 * call, as it ends the stream and joins the workers.
 */
#include "archive/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "archive/io.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/thread.h"

namespace yot::archive {
namespace {

// Deflate can refer back at most 32 KiB, so a longer dictionary would bring nothing.
constexpr size_t kWindow = 32 * 1024;

// One block to compress, with the end of the block before it.
struct Job {
  std::vector<char> in;
  std::vector<char> dict;
  bool last = false;
  std::vector<char> out;
  // A worker has no caller to return an error to, so the text waits here until write_oldest()
  // turns it into a result.
  std::string error;
  bool done = false;  // guarded by the writer's State::mu
};

// Deflates one block as a piece of a larger stream.
void compress(Job& job) {
  z_stream z{};
  // Negative window bits select raw deflate without a wrapper, because the header and trailer are
  // written once for the whole file.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    job.error = "gzip: out of memory";
    return;
  }
  if (!job.dict.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(job.dict.data()),
                         static_cast<uInt>(job.dict.size()));
  }
  job.out.resize(deflateBound(&z, job.in.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(job.in.data());
  z.avail_in = static_cast<uInt>(job.in.size());
  z.next_out = reinterpret_cast<Bytef*>(job.out.data());
  z.avail_out = static_cast<uInt>(job.out.size());
  // Z_FINISH marks the end of the deflate stream, so only the last piece may use it; on an earlier
  // piece a decoder would stop there. The buffer is sized for a single call, so leftover input
  // counts as a failure.
  int rc = deflate(&z, job.last ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (job.last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) {
    job.error = "gzip: compression failed";
  }
  job.out.resize(job.out.size() - z.avail_out);
  deflateEnd(&z);
}

}  // namespace

struct GzipWriter::State {
  int fd;
  std::string name;
  bool header_written = false;
  bool failed = false;
  uint32_t crc = 0;
  // Wraps modulo 2^32, which is how the gzip trailer defines the length.
  uint32_t size = 0;
  std::vector<char> block;  // the block being filled
  std::vector<char> prev_tail;
  std::deque<std::shared_ptr<Job>> in_flight;  // in order of the data

  Mutex mu;
  CondVar cv;
  std::deque<std::shared_ptr<Job>> queue GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::vector<Thread> workers;
  size_t max_in_flight = 1;

  void work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        MutexLock lock(mu);
        while (!stopping && queue.empty()) cv.wait(mu);
        // Reached with an empty queue only when stopping, so jobs already queued are still
        // compressed before a worker exits.
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      compress(*job);
      {
        MutexLock lock(mu);
        job->done = true;
      }
      // Idle workers and the thread in write_oldest() wait on the same variable, so waking just
      // one could wake the wrong one.
      cv.notify_all();
    }
  }

  // May run twice, from finish() and then the destructor; the second time there are no workers
  // left to join.
  void stop() {
    {
      MutexLock lock(mu);
      stopping = true;
    }
    cv.notify_all();
    for (Thread& t : workers) t.join();
    workers.clear();
  }

  // Writes the oldest finished piece, waiting for it.
  Result<void> write_oldest() {
    std::shared_ptr<Job> job = std::move(in_flight.front());
    in_flight.pop_front();
    {
      MutexLock lock(mu);
      while (!job->done) cv.wait(mu);
    }
    if (!job->error.empty()) return Error(job->error);
    return write_full(fd, std::string_view(job->out.data(), job->out.size()), name);
  }

  // Takes over the current block, keeps its tail as the next block's dictionary, and makes room in
  // in_flight before adding the job, which bounds the memory held.
  Result<void> submit(bool last) {
    if (!header_written) {
      TRY(write_full(fd, kGzipHeader, name));
      header_written = true;
    }
    auto job = std::make_shared<Job>();
    job->in = std::move(block);
    job->dict = std::move(prev_tail);
    job->last = last;
    size_t tail = std::min(job->in.size(), kWindow);
    // Must be copied before the job is queued, while no worker can touch its input.
    prev_tail.assign(job->in.end() - static_cast<ptrdiff_t>(tail), job->in.end());
    block = std::vector<char>();
    block.reserve(kGzipBlock);
    while (in_flight.size() >= max_in_flight) TRY(write_oldest());
    in_flight.push_back(job);
    // Without workers the block is compressed on the calling thread, and no lock is needed.
    if (workers.empty()) {
      compress(*job);
      job->done = true;
    } else {
      {
        MutexLock lock(mu);
        queue.push_back(job);
      }
      cv.notify_all();
    }
    return {};
  }
};

GzipWriter::GzipWriter(int fd, std::string name) : st_(std::make_unique<State>()) {
  st_->fd = fd;
  st_->name = std::move(name);
  st_->block.reserve(kGzipBlock);
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; that becomes 1, and no threads
  // are started.
  size_t threads = std::clamp<size_t>(cpus, 1, 8);
  if (threads > 1) {
    for (size_t i = 0; i < threads; ++i) {
      auto t = spawn_thread([s = st_.get()] { s->work(); });
      if (!t) break;  // fewer workers only cost speed
      st_->workers.push_back(std::move(*t));
    }
  }
  // Eight workers allow 17 blocks in flight, enough to keep them busy while the oldest is written.
  // No workers gives 1, so each block is written before the next is compressed.
  st_->max_in_flight = 2 * st_->workers.size() + 1;
}

GzipWriter::~GzipWriter() { st_->stop(); }

Result<void> GzipWriter::write(const char* data, size_t n) {
  State& s = *st_;
  if (s.failed) return Error("gzip: write after an error");
  // zlib's crc32_z returns the initial value for a null buffer, so an empty write with null data
  // would otherwise reset the running checksum.
  if (n > 0) s.crc = static_cast<uint32_t>(crc32_z(s.crc, reinterpret_cast<const Bytef*>(data), n));
  s.size += static_cast<uint32_t>(n);
  while (n > 0) {
    size_t take = std::min(n, kGzipBlock - s.block.size());
    s.block.insert(s.block.end(), data, data + take);
    data += take;
    n -= take;
    if (s.block.size() == kGzipBlock) {
      auto r = s.submit(false);
      if (!r) {
        s.failed = true;
        return r.error();
      }
    }
  }
  return {};
}

Result<void> GzipWriter::finish() {
  State& s = *st_;
  if (s.failed) return Error("gzip: write after an error");
  auto run = [&]() -> Result<void> {
    // Submitted even when the block is empty, as after no data or an exact multiple of the block
    // size, because the stream still needs its final piece.
    TRY(s.submit(true));
    while (!s.in_flight.empty()) TRY(s.write_oldest());
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      // Both numbers are stored low byte first: a length of 258 (0x102) becomes 02 01 00 00.
      trailer[i] = static_cast<unsigned char>(s.crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(s.size >> (8 * i));
    }
    return write_full(s.fd, std::string_view(reinterpret_cast<char*>(trailer), sizeof trailer),
                      s.name);
  };
  auto r = run();
  if (!r) s.failed = true;
  s.stop();
  return r;
}

}  // namespace yot::archive
