#include "net/http.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "net/curl_api.h"

namespace yot::net {
namespace {

constexpr long kMaxRedirects = 10;
// Larger pieces mean fewer calls into the sink and fewer writes below it.
constexpr long kReceiveBuffer = 512 * 1024;

// This thread's handle, created on first use and cleaned up when the thread
// ends.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (handle_ != nullptr) api_->easy_cleanup(handle_);
  }
  Result<CURL*> get(const CurlApi* api) {
    if (handle_ == nullptr) {
      api_ = api;
      handle_ = api->easy_init();
      if (handle_ == nullptr) return Error("create HTTP handle: out of memory");
    } else {
      // Clears the options of the last request but keeps its connections.
      api->easy_reset(handle_);
    }
    return handle_;
  }
  // Drops the handle; the next request of the thread makes a new one.
  void discard() {
    if (handle_ != nullptr) api_->easy_cleanup(handle_);
    handle_ = nullptr;
  }

 private:
  const CurlApi* api_ = nullptr;
  CURL* handle_ = nullptr;
};

struct Transfer {
  const CurlApi* api;
  CURL* handle;
  const HttpRequest* req;
  long status = 0;              // the final status, once its body starts
  bool refused_status = false;  // stopped because the status was not 200
  bool sink_failed = false;
  bool keeping_answer = false;  // the body goes to req->answer
  uint64_t sent = 0;            // PUT: bytes of the body handed to the library
  std::optional<Error> read_error = std::nullopt;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->status == 0) {
    // Redirect bodies never get here, so the first piece belongs to the
    // final response.
    (void)t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200 || t->req->sink == nullptr) {
      if (t->req->answer == nullptr) {
        t->refused_status = true;
        return 0;  // aborts the transfer
      }
      t->keeping_answer = true;
    } else if (TransferMeter* m = t->req->meter) {
      curl_off_t length = -1;
      (void)t->api->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) {
        m->total.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
      } else {
        m->open_ended.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (n == 0) return 0;
  if (t->keeping_answer) {
    std::string& answer = *t->req->answer;
    size_t room = kAnswerLimit - std::min(answer.size(), kAnswerLimit);
    answer.append(data, std::min(n, room));
    if (n <= room) return n;
    t->refused_status = true;
    return 0;
  }
  if (!(*t->req->sink)(std::string_view(data, n))) {
    t->sink_failed = true;
    return 0;
  }
  if (t->req->meter != nullptr) t->req->meter->done.fetch_add(n, std::memory_order_relaxed);
  return n;
}

void count_sent(const HttpRequest& req, size_t n) {
  if (req.meter != nullptr) req.meter->done.fetch_add(n, std::memory_order_relaxed);
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& req = *t->req;
  size_t want = size * count;
  uint64_t left = req.body_length - t->sent;
  if (want > left) want = static_cast<size_t>(left);
  if (want == 0) return 0;
  if (req.body_fd < 0) {
    req.body_bytes.copy(buf, want, t->sent);
    t->sent += want;
    count_sent(req, want);
    return want;
  }
  for (;;) {
    ssize_t n = ::pread(req.body_fd, buf, want, static_cast<off_t>(t->sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrank under the upload must not be sent short.
      t->read_error = n < 0 ? os_error("read request body", errno)
                            : Error("read request body: file ended early");
      return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<uint64_t>(n);
    count_sent(req, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->cancelled->load(std::memory_order_relaxed) ? 1 : 0;
}

std::string lower_first(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// A message starts in lower case, unless its first word is an
// abbreviation ("SSL certificate problem").
std::string lower_first_word(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))) return text;
  return lower_first(std::move(text));
}

// The library's description of a failed transfer, starting in lower case.
Error describe(const CurlApi* api, CURLcode rc, const char* errbuf) {
  return Error(lower_first_word(errbuf[0] != '\0' ? errbuf : api->easy_strerror(rc)));
}

// The options of one transfer. An option the library refuses would
// silently change what the transfer does (speak another protocol, wait
// for ever, miss a cancellation), so the first refusal is kept and the
// transfer is not made.
class Options {
 public:
  Options(const CurlApi* api, CURL* handle) : api_(api), handle_(handle) {}

  template <typename T>
  void set(CURLoption option, std::string_view name, T value) {
    if (error_) return;
    if (CURLcode rc = api_->easy_setopt(handle_, option, value); rc != CURLE_OK) {
      error_ = make_error("HTTP client option {}: {}", name, lower_first(api_->easy_strerror(rc)));
    }
  }

  // An option that only tunes the transfer: one the library refuses is
  // left at its default.
  template <typename T>
  void prefer(CURLoption option, T value) {
    (void)api_->easy_setopt(handle_, option, value);
  }

  std::optional<Error>& error() { return error_; }

 private:
  const CurlApi* api_;
  CURL* handle_;
  std::optional<Error> error_;
};

// Names the option in a refusal by its own name.
#define YOT_SET_OPTION(options, option, value) (options).set(option, #option, value)

// Only http and https, in the form the loaded library knows.
void restrict_protocols(Options& o, const CurlApi* api, bool redirects) {
  if (api->protocols == ProtocolOption::kNames) {
    YOT_SET_OPTION(o, CURLOPT_PROTOCOLS_STR, "http,https");
    if (redirects) YOT_SET_OPTION(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    return;
  }
  // The only form a library before 7.85.0 has; newer headers deprecate it.
  const long mask = CURLPROTO_HTTP | CURLPROTO_HTTPS;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  YOT_SET_OPTION(o, CURLOPT_PROTOCOLS, mask);
  if (redirects) YOT_SET_OPTION(o, CURLOPT_REDIR_PROTOCOLS, mask);
#pragma GCC diagnostic pop
}

// Appends a header line (the library copies it) to the request's list.
void add_header(Options& o, const CurlApi* api, curl_slist*& headers, const char* line) {
  curl_slist* longer = api->slist_append(headers, line);
  if (longer == nullptr) {
    if (!o.error()) o.error() = Error("HTTP client: out of memory");
    return;
  }
  headers = longer;
}

}  // namespace

HttpResponse http_perform(const HttpRequest& req) {
  HttpResponse out;
  auto api_or = curl_api();
  if (!api_or) {
    out.error = api_or.error();
    return out;
  }
  const CurlApi* api = *api_or;
  thread_local ThreadHandle thread_handle;
  auto h_or = thread_handle.get(api);
  if (!h_or) {
    out.error = h_or.error();
    return out;
  }
  CURL* h = *h_or;

  Transfer t{.api = api, .handle = h, .req = &req};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  Options o(api, h);
  restrict_protocols(o, api, req.follow_redirects);
  YOT_SET_OPTION(o, CURLOPT_URL, req.url.c_str());
  YOT_SET_OPTION(o, CURLOPT_NOSIGNAL, 1L);
  if (req.follow_redirects) {
    YOT_SET_OPTION(o, CURLOPT_FOLLOWLOCATION, 1L);
    YOT_SET_OPTION(o, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (req.time_limit.count() > 0) {
    YOT_SET_OPTION(o, CURLOPT_TIMEOUT_MS, static_cast<long>(req.time_limit.count()));
  }
  // Slower than the stall speed over the whole span: nothing (or next to
  // nothing) arrived. The handle is reused, so a request without a limit
  // clears it.
  YOT_SET_OPTION(o, CURLOPT_LOW_SPEED_LIMIT,
                 req.stall_limit.count() > 0 ? std::max(req.stall_speed, 1L) : 0L);
  YOT_SET_OPTION(o, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_limit.count()));
  // An empty proxy turns off the one the environment may name.
  if (!req.env_proxy) YOT_SET_OPTION(o, CURLOPT_PROXY, "");
  if (api->http2) o.prefer(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  YOT_SET_OPTION(o, CURLOPT_TCP_KEEPALIVE, 1L);
  // Verified whatever else is set: a transfer that cannot be trusted fails.
  YOT_SET_OPTION(o, CURLOPT_SSL_VERIFYPEER, 1L);
  YOT_SET_OPTION(o, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) YOT_SET_OPTION(o, CURLOPT_CAINFO, std::string(req.ca_file).c_str());
  if (!req.bearer_token.empty()) {
    std::string line = fmt::format("Authorization: Bearer {}", req.bearer_token);
    add_header(o, api, headers, line.c_str());
  } else if (!req.netrc_file.empty()) {
    YOT_SET_OPTION(o, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    YOT_SET_OPTION(o, CURLOPT_NETRC_FILE, std::string(req.netrc_file).c_str());
  }
  // A handle keeps the buffer of its first transfer, whose size the
  // library then refuses to change.
  o.prefer(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  YOT_SET_OPTION(o, CURLOPT_ERRORBUFFER, errbuf);
  YOT_SET_OPTION(o, CURLOPT_WRITEFUNCTION, &on_data);
  YOT_SET_OPTION(o, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (req.cancelled != nullptr) {
    YOT_SET_OPTION(o, CURLOPT_NOPROGRESS, 0L);
    YOT_SET_OPTION(o, CURLOPT_XFERINFOFUNCTION, &on_progress);
    YOT_SET_OPTION(o, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  }
  switch (req.method) {
    case HttpMethod::kGet: break;
    case HttpMethod::kHead: YOT_SET_OPTION(o, CURLOPT_NOBODY, 1L); break;
    case HttpMethod::kPut:
      YOT_SET_OPTION(o, CURLOPT_UPLOAD, 1L);
      YOT_SET_OPTION(o, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_length));
      YOT_SET_OPTION(o, CURLOPT_READFUNCTION, &on_read);
      YOT_SET_OPTION(o, CURLOPT_READDATA, static_cast<void*>(&t));
      // Waiting for "100 Continue" costs a round trip per upload, and
      // some servers never send it.
      add_header(o, api, headers, "Expect:");
      break;
  }
  if (headers != nullptr) YOT_SET_OPTION(o, CURLOPT_HTTPHEADER, headers);

  // The handle outlives this call; it must not keep pointers into it. A
  // handle that cannot be cleared is not used again.
  auto clear_pointers = [&] {
    Options clear(api, h);
    YOT_SET_OPTION(clear, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    YOT_SET_OPTION(clear, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (clear.error()) thread_handle.discard();
    if (headers != nullptr) api->slist_free_all(headers);
  };
  if (o.error()) {
    clear_pointers();
    out.error = std::move(o.error());
    return out;
  }
  if (req.method == HttpMethod::kPut && req.meter != nullptr) {
    req.meter->total.fetch_add(req.body_length, std::memory_order_relaxed);
  }

  CURLcode rc = api->easy_perform(h);
  if (!t.refused_status) (void)api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  clear_pointers();
  if (t.refused_status) {
    out.status = t.status;
    return out;
  }
  if (t.sink_failed) {
    out.error = Error("transfer stopped by the receiver");
  } else if (t.read_error) {
    out.error = std::move(t.read_error);
  } else if (rc != CURLE_OK) {
    out.error = describe(api, rc, errbuf);
    out.malformed = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
    out.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    out.transient = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR ||
                    rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
  }
  return out;
}

#undef YOT_SET_OPTION

std::string redact_url(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == url.npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == url.npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == authority.npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(start + at));
}

HttpRequest http_get_request(const std::string& url, const BodySink& sink, TransferMeter* meter) {
  return HttpRequest{.url = url,
                     .sink = &sink,
                     .follow_redirects = true,
                     .stall_limit = kDownloadStallLimit,
                     .meter = meter};
}

Result<long> http_get(const std::string& url, const BodySink& sink, TransferMeter* meter) {
  HttpResponse r = http_perform(http_get_request(url, sink, meter));
  if (r.error) return std::move(*r.error);
  return r.status;
}

}  // namespace yot::net
