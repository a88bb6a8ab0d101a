#include "protocol/line_client.h"

#include <fmt/core.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/mutex.h"
#include "base/thread.h"
#include "protocol/line_mux.h"
#include "protocol/line_reader.h"
#include "protocol/reply_text.h"
#include "protocol/unix_socket.h"

namespace yot {
namespace {

// Far below any stream socket's buffer: a batch this small is written whole
// before the engine could have answered enough to fill the way back.
constexpr size_t kInlineBatchBytes = 32 * 1024;

}  // namespace

Result<std::unique_ptr<Client>> new_client(int fd) {
  return std::unique_ptr<Client>(new Client(fd));
}

Client::Client(int fd) : fd_(fd), reader_(fd) {}

Client::~Client() { (void)close(); }

Result<std::string> Client::call(std::string_view command, std::string_view payload) {
  std::string id = fmt::format("{}", next_id_.fetch_add(1, std::memory_order_relaxed) + 1);
  std::string line = fmt::format("{} {} {}\n", id, command, payload);
  if (line.size() - 1 > kMaxProtocolLineBytes) {
    return Error(line_limit_error(fmt::format("{}: request", command)));
  }
  Slot slot;
  {
    MutexLock lock(mu_);
    if (done_) return Error(end_reason_);
    pending_.emplace(id, &slot);
  }
  {
    MutexLock lock(wmu_);
    // A request that cannot be written shows as the connection ending when
    // its reply is read.
    (void)send_all(fd_, line);
  }
  MutexLock lock(mu_);
  wait_for_replies([&] { return slot.answered; });
  return take_reply(id, slot);
}

std::vector<Result<std::string>> Client::call_all(std::string_view command,
                                                  std::span<const std::string> payloads) {
  std::vector<std::string> ids;
  ids.reserve(payloads.size());
  // Slots stay where they are while the reader fills them in.
  std::vector<Slot> slots(payloads.size());
  std::string lines;
  {
    MutexLock lock(mu_);
    if (done_) return std::vector<Result<std::string>>(payloads.size(), Error(end_reason_));
    for (size_t i = 0; i < payloads.size(); ++i) {
      ids.push_back(fmt::format("{}", next_id_.fetch_add(1, std::memory_order_relaxed) + 1));
      size_t before = lines.size();
      lines += fmt::format("{} {} {}\n", ids.back(), command, payloads[i]);
      if (lines.size() - before - 1 > kMaxProtocolLineBytes) {
        // Nothing of the batch goes out when one of its lines could not.
        for (const std::string& id : ids) pending_.erase(id);
        return std::vector<Result<std::string>>(
            payloads.size(), Error(line_limit_error(fmt::format("{}: request", command))));
      }
      pending_.emplace(ids.back(), &slots[i]);
    }
  }
  auto send_lines = [this, &lines] {
    MutexLock lock(wmu_);
    (void)send_all(fd_, lines);
  };
  // A batch larger than the socket's buffer is written by a thread of its
  // own while this one reads the replies: the engine may answer a line
  // before it reads the next, and with nobody reading, its replies would
  // fill the buffer back to us and the two sides would wait on each other.
  Thread writer;
  if (lines.size() <= kInlineBatchBytes) {
    send_lines();
  } else if (auto t = spawn_thread(send_lines)) {
    writer = std::move(*t);
  } else {
    send_lines();
  }
  MutexLock lock(mu_);
  size_t next = 0;  // slots before it are answered
  wait_for_replies([&] {
    while (next < slots.size() && slots[next].answered) ++next;
    return next == slots.size();
  });
  std::vector<Result<std::string>> results;
  results.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) results.push_back(take_reply(ids[i], slots[i]));
  lock.unlock();
  writer.join();
  return results;
}

template <typename Done>
void Client::wait_for_replies(Done done) {
  while (!done() && !done_) {
    if (reading_) {
      cv_.wait(mu_);
      continue;
    }
    reading_ = true;
    while (!done() && !done_) read_one();
    reading_ = false;
    // Another waiting caller takes over the reading.
    cv_.notify_all();
  }
}

Result<std::string> Client::take_reply(const std::string& id, Slot& slot) {
  if (!slot.answered) {
    pending_.erase(id);
    return Error(end_reason_);
  }
  if (!slot.ok) return Error(std::move(slot.payload));
  return std::move(slot.payload);
}

void Client::read_one() {
  // Only the reader role's holder reads, so the line stays valid after the
  // lock is taken again.
  mu_.unlock();
  std::string_view line;
  LineReader::Status status = reader_.next(&line);
  mu_.lock();
  if (status != LineReader::Status::kLine) {
    if (status == LineReader::Status::kTooLong) end_reason_ = line_limit_error("reply line");
    done_ = true;
    cv_.notify_all();
    return;
  }
  LineFields f = parse_line(line);
  auto it = pending_.find(std::string(f.first));
  if (it == pending_.end()) return;
  Slot* slot = it->second;
  pending_.erase(it);
  slot->answered = true;
  slot->ok = f.second == "OK";
  slot->payload = slot->ok ? std::string(f.rest) : unescape_error_text(f.rest);
  cv_.notify_all();
}

Result<void> Client::close() {
  if (closed_) return {};
  closed_ = true;
  // Shutting down ends a read in progress; wait for its caller to let go
  // of the descriptor before closing it.
  ::shutdown(fd_, SHUT_RDWR);
  {
    MutexLock lock(mu_);
    while (reading_) cv_.wait(mu_);
    done_ = true;
  }
  if (::close(fd_) != 0) return os_error("close", errno);
  return {};
}

}  // namespace yot
