// The engine's end of the line protocol. Each request line is
// "<id> <command> <payload>\n"; the reply is "<id> OK <payload>\n" or
// "<id> ERR <error text>\n". Payloads are raw bytes without a line feed or
// carriage return, and an empty payload still leaves its separating space;
// a reply that holds a line break is sent as the error "<command>: reply
// holds a line break" instead.
//
// Every request line runs on a thread of its own, so one connection can
// carry many requests at once (a recipe needing several targets in
// parallel) and replies leave in the order the work finishes. The
// identifier is echoed as received; matching replies to requests is the
// client's job.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// The three fields of a line: the text before the first space, the text
// between the first and the second space, and everything after the
// second, spaces included. Missing fields are empty; nothing is trimmed.
struct LineFields {
  std::string_view first;
  std::string_view second;
  std::string_view rest;
};
LineFields parse_line(std::string_view line);

// Answers one request: the reply payload, or an error whose text becomes
// the "ERR" reply. Called concurrently from many threads, so in no
// particular order; `arrival` is the request's place in the order the mux
// read its lines, over all its connections (0, 1, 2, ...): what a handler
// records in order must follow it, not the order the calls finish in.
using MuxHandler = std::function<Result<std::string>(std::string_view id, std::string_view command,
                                                     std::string_view payload, uint64_t arrival)>;

class Mux {
 public:
  explicit Mux(MuxHandler handler);

  // Serves one connection and takes ownership of `fd`. Reads request lines
  // until end of stream, a read error or a line over the line limit (whose
  // sender gets the error "request line longer than the 64 MiB line limit"
  // under the identifier the line began with); then waits until every
  // request already read has been answered, closes the descriptor and
  // returns. A reply over the limit is sent as the error "<command>: reply
  // longer than the 64 MiB line limit". Write errors are not reported: a reply that
  // cannot be written is lost. Any number of connections may be served at
  // once from different threads.
  void serve(int fd) const;

 private:
  std::shared_ptr<const MuxHandler> handler_;
  // The next arrival number; shared by the connections served at once.
  std::shared_ptr<std::atomic<uint64_t>> arrivals_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace yot
