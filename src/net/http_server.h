// An HTTP/1.1 server with a pluggable request handler: the thin layer over
// the server library (Boost.Beast on Boost.Asio). The library parses
// requests; this layer owns the connections, writes the replies and serves
// files.
//
// Connections are coroutines on event loops, one loop and thread per CPU,
// with TCP_NODELAY set and no limit on requests per connection, so a slow
// client occupies a coroutine, never a thread. It still occupies a
// descriptor, so clients that connect and then send nothing, or a request
// head one byte at a time, could hold every descriptor the process may
// open: connections that wait too long for a request, or make no progress,
// are closed (ServerLimits), and no more connections are taken at once
// than the descriptor limit leaves room for (the rest wait in the
// kernel's queue until one ends). A file reply is sent with
// its header and then the file straight from the page cache with sendfile
// (small files go out in one write together with the header). An upload is
// read in chunks and handed to the handler's sink as it arrives; nothing
// holds a whole body in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace yot::net {

// One request as the handler sees it. The views live as long as the call.
struct HttpRequestHead {
  std::string_view method;  // as sent, case preserved
  std::string_view target;  // the request target as sent (path and query)
  // The value of a header field, empty when absent.
  std::function<std::string_view(std::string_view name)> header;
};

// A complete reply with a plain-text body (which may be empty).
struct TextReply {
  int status = 200;
  std::string body;
  // Further complete header lines, each ending in "\r\n".
  std::string headers = {};
};

// A GET or HEAD answered from a file: 404 when it is missing or not a
// regular file, otherwise its bytes, honouring the conditional and range
// headers (file_reply.h). For HEAD only the header is sent.
struct FileReply {
  std::string path;
};

// Where an upload's body goes. The server calls write for each chunk in
// order, then finish once for the reply. When the body cannot be read to
// its end (the peer went away), or write failed, the sink is destroyed
// without finish and must leave nothing behind.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // An error ends the upload with a 500 whose body is the error's text.
  virtual Result<void> write(std::string_view chunk) = 0;
  virtual TextReply finish() = 0;
};

struct UploadReply {
  std::unique_ptr<UploadSink> sink;
};

using HttpReply = std::variant<TextReply, FileReply, UploadReply>;

// Called on the server's threads, possibly on several at once.
using HttpHandler = std::function<HttpReply(const HttpRequestHead&)>;

// What keeps slow, idle or many clients from starving the others.
struct ServerLimits {
  // From a connection's start, or the end of its last reply, to the first
  // byte of its next request: a keep-alive connection left idle longer is
  // closed (clients reconnect as they need).
  std::chrono::milliseconds idle_timeout{60'000};
  // From the first byte of a request head to its end, however the bytes
  // trickle in.
  std::chrono::milliseconds head_timeout{30'000};
  // A body being received or a reply being sent that moves no byte for
  // this long closes the connection.
  std::chrono::milliseconds stall_timeout{60'000};
  // Connections served at once; 0: connection_limit() of the process's
  // descriptor limit.
  size_t max_connections = 0;
};

// How many connections fit in `descriptors` (the soft RLIMIT_NOFILE) with
// `loops` event loops: each connection may hold its socket and a file
// (one being sent or received), and the process keeps some for itself
// (the listener, each loop's own, standard streams). At least 1.
size_t connection_limit(uint64_t descriptors, size_t loops);

// A listening server. `listen` binds the address; `run` serves until the
// listener fails (or stop is called) and returns that error.
class HttpServer {
 public:
  // `address` is "host:port" with an optional host (":8781" listens on
  // every interface); port 0 picks a free port. Error: "listen <address>:
  // <reason>".
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view address, HttpHandler handler,
                                                    ServerLimits limits = {});
  virtual ~HttpServer() = default;
  // The port actually bound.
  virtual uint16_t port() const = 0;
  // Blocks the calling thread, serving until the listener fails, or until
  // a shutdown has finished (then without an error).
  virtual Result<void> run() = 0;
  // Makes run return (from any thread); for tests.
  virtual void stop() = 0;
  // From any thread: takes no more connections, closes the idle ones,
  // answers the requests already being read or answered (each then closes
  // its connection), and makes run return once none is left.
  virtual void shutdown() = 0;
};

}  // namespace yot::net
