// The recipe's end of the line protocol (see line_mux.h for the wire
// format). One Client owns one connection; any number of threads may call
// through it at once. Each call gets the next decimal identifier, enters a
// slot in the pending map, writes its line and waits for the reply with
// its identifier, which a single read loop delivers. Replies may arrive in
// any order; lines whose identifier is not pending (including the further
// lines of a multi-line error text) are ignored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/thread.h"

namespace yot {

class Client;

// Takes ownership of the connected descriptor `fd` and starts the read
// loop. On failure the descriptor is closed.
Result<std::unique_ptr<Client>> new_client(int fd);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the connection if close() was not called.
  ~Client();

  // Sends one request and waits for its reply: the reply payload, or an
  // error whose text is the engine's error text. Once the connection has
  // ended (the peer closed it, a read failed, a reply line was over 65,535
  // bytes, or close() ran), waiting and later calls fail with
  // "connection closed". Thread-safe.
  Result<std::string> call(std::string_view command, std::string_view payload);

  // Closes the connection and waits for the read loop to end. Must not
  // run while another thread is inside call(); later calls do nothing.
  Result<void> close();

 private:
  friend Result<std::unique_ptr<Client>> new_client(int fd);
  explicit Client(int fd) : fd_(fd) {}
  void read_loop();

  struct Slot {
    std::condition_variable cv;
    bool answered = false;  // guarded by mu_, with ok and payload
    bool ok = false;
    std::string payload;
  };

  const int fd_;
  std::mutex wmu_;  // held while one request line is written
  std::atomic<uint64_t> next_id_{0};
  std::mutex mu_;
  std::unordered_map<std::string, Slot*> pending_;  // guarded by mu_; slots live on callers' stacks
  bool done_ = false;                               // guarded by mu_: the read loop has ended
  Thread reader_;
  bool closed_ = false;  // touched only by close(), which callers never run concurrently
};

}  // namespace yot
