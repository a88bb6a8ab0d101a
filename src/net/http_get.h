// A streaming HTTP GET over the dynamically loaded client library.
//
// Each thread keeps one easy handle and reuses it for every request it
// makes, so its connections (and TLS sessions) are kept alive between
// requests to the same host; handles are never shared between threads. The
// library is told not to use signals, so a name lookup cannot disturb the
// rest of the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot::net {

// Receives the body in pieces as it arrives. An error stops the transfer;
// http_get then returns a transfer error and the caller keeps its own.
using BodySink = std::function<Result<void>(std::string_view data)>;

// Fetches `url` (http or https; redirects to http or https are followed, up
// to 10) and returns the final status. Only a 200 response's body reaches
// `sink`: any other final status ends the transfer as soon as its headers
// are in and is returned without its body. No time limit is set; TCP
// keep-alive probes notice a peer that vanished. A transfer that fails
// (no connection, a connection dropped before the whole body arrived, the
// sink refusing data) is an error describing it in the library's words,
// e.g. "failed to connect to 127.0.0.1 port 9 after 0 ms: Connection
// refused".
Result<long> http_get(const std::string& url, const BodySink& sink);

}  // namespace yot::net
