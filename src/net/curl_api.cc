/*
 * Opens libcurl at run time, fills a table of function pointers from it and hands the same table
 * to every caller. curl_api runs load once; load tries the library names in turn, resolves the
 * symbols, then asks protocol_option whether this version can be confined to http and https.
 * Global initialisation comes last, so a library that fails a check is never initialised. A
 * failure is stored like the table, with no second attempt.
 */
#include "net/curl_api.h"

#include <dlfcn.h>
#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace yot::net {
namespace {

// The first versions with each form of the protocol restriction.
constexpr unsigned kProtocolNamesSince = 0x075500;    // 7.85.0
// One byte per part, so comparing the integers orders the versions: 0x071304 is 7, 0x13 = 19 and
// 4.
constexpr unsigned kProtocolBitmaskSince = 0x071304;  // 7.19.4

// The library's soname; the development link name is not on every machine.
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl.so"};

// Fn is deduced from the table field, so the symbol is called through the field's declared type,
// which has to match the library's own signature.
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
    // RTLD_NOW makes unresolved symbols fail here instead of in a later call; RTLD_LOCAL keeps the
    // library's symbols out of the lookups of libraries loaded later.
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    // Only the first failure is kept, so the message is about libcurl.so.4 when neither name
    // opens.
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
            resolve(lib, "curl_slist_free_all", &api.slist_free_all, &missing) &&
            resolve(lib, "curl_version_info", &api.version_info, &missing);
  if (!ok) return make_error("load HTTP client: symbol {} not found", missing);
  // Before anything else is asked of it: a library that cannot be kept to
  // http and https is not used at all.
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (info == nullptr) return make_error("load HTTP client: no version information");
  auto protocols = protocol_option(info->version_num, info->protocols);
  if (!protocols) return wrap(protocols.error(), "load HTTP client");
  api.protocols = *protocols;
  api.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
  // Once, before any handle exists; the defaults set up TLS.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return make_error("load HTTP client: global init: {}", api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

Result<ProtocolOption> protocol_option(unsigned version_num, const char* const* protocols) {
  std::string version =
      fmt::format("{}.{}.{}", version_num >> 16, (version_num >> 8) & 0xff, version_num & 0xff);
  bool http = false;
  // A null list skips the loop and ends in the refusal below. The match is exact, so a list with
  // only "https" is refused too.
  for (const char* const* p = protocols; p != nullptr && *p != nullptr; ++p) {
    if (std::string_view(*p) == "http") http = true;
  }
  if (!http) return make_error("libcurl {} does not speak http", version);
  // Newest form first: 7.85.0 passes both tests and must get the names.
  if (version_num >= kProtocolNamesSince) return ProtocolOption::kNames;
  if (version_num >= kProtocolBitmaskSince) return ProtocolOption::kBitmask;
  return make_error("libcurl {} cannot be limited to http and https (7.19.4 or newer can)",
                    version);
}

Result<const CurlApi*> curl_api() {
  static std::once_flag once;
  static std::optional<Result<const CurlApi*>> loaded;
  // Other threads wait here until the result is stored, so the dereference below finds it filled.
  std::call_once(once, [] { loaded.emplace(load()); });
  return *loaded;
}

}  // namespace yot::net
