// The recipe's end of the line protocol (see line_mux.h for the wire
// format). One Client owns one connection; any number of threads may call
// through it at once. Each call gets the next decimal identifier, enters a
// slot in the pending map, writes its line and waits for the reply with
// its identifier. Replies may arrive in any order; lines whose identifier
// is not pending (including the further lines of a multi-line error text)
// are ignored.
//
// There is no reader thread: most recipe-side commands make one call and
// exit, and starting a thread would be a large share of their start-up.
// Instead the waiting callers take turns as the reader: one of them reads
// lines and hands each reply to its slot until its own reply arrives, then
// gives the role to another waiting caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "protocol/line_reader.h"

namespace yot {

class Client;

// Takes ownership of the connected descriptor `fd`.
Result<std::unique_ptr<Client>> new_client(int fd);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the connection if close() was not called.
  ~Client();

  // Sends one request and waits for its reply: the reply payload, or an
  // error whose text is the engine's error text. A request line over the
  // line limit is not sent and fails with "<command>: request longer than
  // the 64 MiB line limit". Once the connection has ended, waiting and
  // later calls fail with "connection closed", or with "reply line longer
  // than the 64 MiB line limit" when an over-long reply ended it.
  // Thread-safe.
  Result<std::string> call(std::string_view command, std::string_view payload);

  // Sends one request per payload, all at once, and waits for every reply:
  // the results in the order of the payloads. The engine answers them in
  // parallel and in any order; no thread is started for them unless the
  // batch is too large to write in one go. When one line is over the
  // limit, nothing is sent and every result is call()'s error for it.
  // Thread-safe.
  std::vector<Result<std::string>> call_all(std::string_view command,
                                            std::span<const std::string> payloads);

  // Closes the connection; a call waiting for its reply then fails with
  // "connection closed". Must not run while another thread is still
  // writing its request in call(); later calls do nothing.
  Result<void> close();

 private:
  friend Result<std::unique_ptr<Client>> new_client(int fd);
  explicit Client(int fd);

  struct Slot {
    bool answered = false;  // guarded by the client's mu_, with ok and payload
    bool ok = false;
    std::string payload;
  };

  // Waits, taking the reader role when it is free, until `done()` holds or
  // the connection ends.
  template <typename Done>
  void wait_for_replies(Done done) REQUIRES(mu_);
  // The result a slot holds; "connection closed" when it was not answered
  // (its entry is then removed from the pending map).
  Result<std::string> take_reply(const std::string& id, Slot& slot) REQUIRES(mu_);

  // Reads one line and hands it to its slot. Called by the caller holding
  // the reader role; releases mu_ while reading.
  void read_one() REQUIRES(mu_);

  const int fd_;
  Mutex wmu_;  // held while one request line is written
  std::atomic<uint64_t> next_id_{0};
  Mutex mu_;
  // Wakes waiting callers when a reply arrives, the reader role is given
  // up or the connection ends.
  CondVar cv_;
  std::unordered_map<std::string, Slot*> pending_ GUARDED_BY(mu_);  // slots live on callers' stacks
  bool reading_ GUARDED_BY(mu_) = false;                          // a caller holds the reader role
  bool done_ GUARDED_BY(mu_) = false;                             // the connection has ended
  std::string end_reason_ GUARDED_BY(mu_) = "connection closed";  // why, once done_
  LineReader reader_;    // used only by the reader role's holder
  bool closed_ = false;  // touched only by close(), which callers never run concurrently
};

}  // namespace yot
