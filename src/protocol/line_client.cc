#include "protocol/line_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocol/line_mux.h"
#include "protocol/line_reader.h"
#include "protocol/unix_socket.h"

namespace yot {

// The reader only needs room for its buffer and a few frames.
static constexpr size_t kReaderStack = 64 * 1024;

Result<std::unique_ptr<Client>> new_client(int fd) {
  std::unique_ptr<Client> client(new Client(fd));
  auto reader = spawn_thread([c = client.get()] { c->read_loop(); }, kReaderStack);
  if (!reader) {
    ::close(fd);
    client->closed_ = true;
    return reader.error();
  }
  client->reader_ = std::move(*reader);
  return client;
}

Client::~Client() { (void)close(); }

Result<std::string> Client::call(std::string_view command, std::string_view payload) {
  std::string id = fmt::format("{}", next_id_.fetch_add(1, std::memory_order_relaxed) + 1);
  Slot slot;
  {
    std::lock_guard lock(mu_);
    if (done_) return Error("connection closed");
    pending_.emplace(id, &slot);
  }
  {
    std::string line = fmt::format("{} {} {}\n", id, command, payload);
    std::lock_guard lock(wmu_);
    // A request that cannot be written shows as the read loop ending.
    (void)send_all(fd_, line);
  }
  std::unique_lock lock(mu_);
  slot.cv.wait(lock, [&] { return slot.answered || done_; });
  if (!slot.answered) {
    pending_.erase(id);
    return Error("connection closed");
  }
  if (!slot.ok) return Error(std::move(slot.payload));
  return std::move(slot.payload);
}

void Client::read_loop() {
  LineReader reader(fd_);
  std::string_view line;
  while (reader.next(&line) == LineReader::Status::kLine) {
    LineFields f = parse_line(line);
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(f.first));
    if (it == pending_.end()) continue;
    Slot* slot = it->second;
    pending_.erase(it);
    slot->answered = true;
    slot->ok = f.second == "OK";
    slot->payload.assign(f.rest);
    slot->cv.notify_one();
  }
  std::lock_guard lock(mu_);
  done_ = true;
  for (auto& [id, slot] : pending_) slot->cv.notify_one();
}

Result<void> Client::close() {
  if (closed_) return {};
  closed_ = true;
  // Shutting down wakes the read loop, which then ends and fails every
  // call still waiting.
  ::shutdown(fd_, SHUT_RDWR);
  reader_.join();
  if (::close(fd_) != 0) return os_error("close", errno);
  return {};
}

}  // namespace yot
