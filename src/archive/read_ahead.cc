/*
 * Runs a producer thread that fills 1 MiB chunks from the inner source and hands them to the
 * reader through a queue guarded by one mutex and condition variable. The reader copies from a
 * chunk it has taken out of the queue, so the copying needs no lock. An error or the end of the
 * stream travels in the last chunk, behind the bytes read before it.
 */
#include "archive/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"

namespace yot::archive {
namespace {

constexpr size_t kChunk = 1 << 20;
// Queued chunks and the one being filled number at most 3; with the reader's own, about 4 MiB are
// held.
constexpr size_t kDepth = 3;

struct Chunk {
  std::vector<char> data;
  size_t used = 0;
  std::optional<Error> error;  // set on the last chunk after a failure
  bool end = false;            // the inner stream ended after this chunk
};

}  // namespace

struct ReadAhead::State {
  Source& inner;
  Mutex mu;
  CondVar cv;
  std::deque<Chunk> ready GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  Thread thread;
  bool threaded = false;

  Chunk current;  // the reader's chunk
  size_t pos = 0;
  bool finished = false;

  explicit State(Source& s) : inner(s) {}

  void produce() {
    for (;;) {
      {
        MutexLock lock(mu);
        while (!stop && ready.size() >= kDepth) cv.wait(mu);
        // Tested once per chunk, so the destructor's join may wait until a chunk is filled.
        if (stop) return;
      }
      Chunk c;
      c.data.resize(kChunk);
      while (c.used < kChunk) {
        auto got = inner.read(c.data.data() + c.used, kChunk - c.used);
        if (!got) {
          c.error = got.error();
          break;
        }
        if (*got == 0) {
          c.end = true;
          break;
        }
        c.used += *got;
      }
      bool last = c.end || c.error;
      {
        MutexLock lock(mu);
        ready.push_back(std::move(c));
      }
      cv.notify_all();
      if (last) return;
    }
  }
};

ReadAhead::ReadAhead(Source& inner) : st_(std::make_unique<State>(inner)) {
  auto t = spawn_thread([s = st_.get()] { s->produce(); });
  if (t) {
    st_->thread = std::move(*t);
    st_->threaded = true;
  }
}

ReadAhead::~ReadAhead() {
  {
    MutexLock lock(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
  st_->thread.join();
}

Result<size_t> ReadAhead::read(char* buf, size_t n) {
  State& s = *st_;
  if (!s.threaded) return s.inner.read(buf, n);
  // An empty last chunk has pos and used both 0, so the loop goes round again and reports its
  // error or end, which stays in current for later reads.
  while (s.pos == s.current.used) {
    if (s.current.error) return *s.current.error;
    if (s.finished || s.current.end) {
      s.finished = true;
      return size_t{0};
    }
    {
      MutexLock lock(s.mu);
      while (s.ready.empty()) s.cv.wait(s.mu);
      s.current = std::move(s.ready.front());
      s.ready.pop_front();
    }
    s.cv.notify_all();
    s.pos = 0;
  }
  size_t take = std::min(n, s.current.used - s.pos);
  std::memcpy(buf, s.current.data.data() + s.pos, take);
  s.pos += take;
  return take;
}

}  // namespace yot::archive
