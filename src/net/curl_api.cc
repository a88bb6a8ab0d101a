#include "net/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace yot::net {
namespace {

// The library's soname; the development link name is not on every machine.
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl.so"};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn* out, std::string* missing) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    *missing = name;
    return false;
  }
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

Result<const CurlApi*> load() {
  static CurlApi api;
  void* lib = nullptr;
  std::string reason;
  for (const char* name : kLibraryNames) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    if (reason.empty()) reason = ::dlerror();
  }
  if (lib == nullptr) return make_error("load HTTP client: {}", reason);
  std::string missing;
  bool ok = resolve(lib, "curl_global_init", &api.global_init, &missing) &&
            resolve(lib, "curl_easy_init", &api.easy_init, &missing) &&
            resolve(lib, "curl_easy_cleanup", &api.easy_cleanup, &missing) &&
            resolve(lib, "curl_easy_reset", &api.easy_reset, &missing) &&
            resolve(lib, "curl_easy_setopt", &api.easy_setopt, &missing) &&
            resolve(lib, "curl_easy_perform", &api.easy_perform, &missing) &&
            resolve(lib, "curl_easy_getinfo", &api.easy_getinfo, &missing) &&
            resolve(lib, "curl_easy_strerror", &api.easy_strerror, &missing) &&
            resolve(lib, "curl_slist_append", &api.slist_append, &missing) &&
            resolve(lib, "curl_slist_free_all", &api.slist_free_all, &missing);
  if (!ok) return make_error("load HTTP client: symbol {} not found", missing);
  // Once, before any handle exists; the defaults set up TLS.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return make_error("load HTTP client: global init: {}", api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

Result<const CurlApi*> curl_api() {
  static std::once_flag once;
  static std::optional<Result<const CurlApi*>> loaded;
  std::call_once(once, [] { loaded.emplace(load()); });
  return *loaded;
}

}  // namespace yot::net
