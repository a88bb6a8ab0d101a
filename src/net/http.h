// HTTP transfers over the dynamically loaded client library.
//
// Each thread keeps one easy handle and reuses it for every request it
// makes, so its connections (and TLS sessions) are kept alive between
// requests to the same host; handles are never shared between threads. The
// library is told not to use signals, so a name lookup cannot disturb the
// rest of the process. Only http and https are spoken, also after a
// redirect: a server must not be able to send the client to a local file or
// another protocol. A library too old to be held to that is not used, and
// a transfer any of whose options the library refuses is not made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/transfer_meter.h"

namespace yot::net {

// Receives the body in pieces as it arrives. An error stops the transfer;
// the transfer then fails and the caller keeps its own error.
using BodySink = std::function<Result<void>(std::string_view data)>;

enum class HttpMethod { kGet, kHead, kPut };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url = {};
  // GET: receives the body of a 200 response; any other final status ends
  // the transfer as soon as its headers are in, without its body.
  const BodySink* sink = nullptr;
  // PUT: the body, `body_length` bytes read from `body_fd` from offset 0,
  // or `body_bytes` when there is no descriptor.
  int body_fd = -1;
  uint64_t body_length = 0;
  std::string_view body_bytes = {};
  bool follow_redirects = false;  // up to 10
  // The whole exchange (connection, headers, body); zero: no limit, TCP
  // keep-alive probes notice a peer that vanished.
  std::chrono::milliseconds time_limit{0};
  // Once connected, a transfer that moves fewer than `stall_speed` bytes a
  // second on average for this long fails (whole seconds); zero: no limit.
  // Keep-alive probes do not notice a server that accepts and then never
  // answers, nor one that trickles.
  std::chrono::seconds stall_limit{0};
  long stall_speed = 1;
  // When false, proxy settings from the environment are ignored.
  bool env_proxy = true;
  // Polled during the transfer: once set, the transfer is aborted.
  const std::atomic<bool>* cancelled = nullptr;
  // Counts the body's bytes: a GET's 200 body as it arrives, a PUT's as it
  // is sent.
  TransferMeter* meter = nullptr;
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string_view bearer_token = {};
  // When not empty and neither the URL nor a bearer token names
  // credentials: the login for the URL's host from this netrc file.
  std::string_view netrc_file = {};
  // https: the certificate authorities to trust instead of the system's.
  // The peer is always verified; there is no way to turn that off.
  std::string_view ca_file = {};
  // A body the sink does not take (any status but a GET's 200) is kept
  // here, up to kAnswerLimit bytes, so that a refusal can be shown with
  // the server's own words.
  std::string* answer = nullptr;
};

inline constexpr size_t kAnswerLimit = 1024;

struct HttpResponse {
  // The final status; 0 when no response arrived.
  long status = 0;
  // Set when the transfer failed: no connection, the time limit, a
  // cancellation, a body cut short, the sink refusing data, an option the
  // library refused ("HTTP client option CURLOPT_...: ..."). In the
  // library's words, e.g. "failed to connect to 127.0.0.1 port 9 after
  // 0 ms: Connection refused". A status not wanted by the sink is not a
  // failure.
  std::optional<Error> error;
  // The request could not be formed (a malformed URL, an unsupported
  // scheme): nothing was sent.
  bool malformed = false;
  // The time limit or the stall limit ended the transfer (`error` says
  // which), whatever status had arrived by then.
  bool timed_out = false;
  // The failure may pass: no connection could be made, or it broke
  // (reset, closed without an answer). A retry may succeed.
  bool transient = false;
};

// Performs one exchange. Safe to call from any number of threads.
HttpResponse http_perform(const HttpRequest& req);

// The URL with any user information (a name, a password, a token) replaced
// by "***", for messages: "https://***@host/x".
std::string redact_url(std::string_view url);

// How long a download may go without receiving a byte.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// The request http_get makes: a GET that follows redirects, without a time
// limit (a large file may take long) but with kDownloadStallLimit.
HttpRequest http_get_request(const std::string& url, const BodySink& sink,
                             TransferMeter* meter = nullptr);

// Performs http_get_request: the status, or the failure as an error.
Result<long> http_get(const std::string& url, const BodySink& sink, TransferMeter* meter = nullptr);

}  // namespace yot::net
