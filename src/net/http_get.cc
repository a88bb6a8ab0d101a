#include "net/http_get.h"

#include <cctype>
#include <string>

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

 private:
  const CurlApi* api_ = nullptr;
  CURL* handle_ = nullptr;
};

struct Transfer {
  const CurlApi* api;
  CURL* handle;
  const BodySink* sink;
  long status = 0;              // the final status, once its body starts
  bool refused_status = false;  // stopped because the status was not 200
  bool sink_failed = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->status == 0) {
    // Redirect bodies never get here, so the first piece belongs to the
    // final response.
    (void)t->api->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
      t->refused_status = true;
      return 0;  // aborts the transfer
    }
  }
  if (n == 0) return 0;
  if (!(*t->sink)(std::string_view(data, n))) {
    t->sink_failed = true;
    return 0;
  }
  return n;
}

template <typename T>
void set(const CurlApi* api, CURL* h, CURLoption opt, T value) {
  (void)api->easy_setopt(h, opt, value);
}

}  // namespace

Result<long> http_get(const std::string& url, const BodySink& sink) {
  TRY_ASSIGN(const CurlApi* api, curl_api());
  thread_local ThreadHandle thread_handle;
  TRY_ASSIGN(CURL * h, thread_handle.get(api));

  Transfer t{api, h, &sink};
  char errbuf[CURL_ERROR_SIZE] = {};
  set(api, h, CURLOPT_URL, url.c_str());
  set(api, h, CURLOPT_NOSIGNAL, 1L);
  set(api, h, CURLOPT_FOLLOWLOCATION, 1L);
  set(api, h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Only web URLs, also after a redirect: a server must not be able to send
  // the client to a local file or another protocol.
  set(api, h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(api, h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(api, h, CURLOPT_TCP_KEEPALIVE, 1L);
  set(api, h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(api, h, CURLOPT_ERRORBUFFER, errbuf);
  set(api, h, CURLOPT_WRITEFUNCTION, &on_data);
  set(api, h, CURLOPT_WRITEDATA, static_cast<void*>(&t));

  CURLcode rc = api->easy_perform(h);
  // The handle outlives this call; it must not keep pointers into it.
  set(api, h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (t.refused_status) return t.status;
  if (t.sink_failed) return Error("transfer stopped by the receiver");
  if (rc != CURLE_OK) {
    // The error buffer says what failed where; the code's text is the
    // fallback.
    std::string what = errbuf[0] != '\0' ? errbuf : api->easy_strerror(rc);
    if (!what.empty()) {
      what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
    return Error(std::move(what));
  }
  long status = 0;
  (void)api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace yot::net
