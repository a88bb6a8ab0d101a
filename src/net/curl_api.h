// The HTTP client library, loaded on first use.
//
// Every recipe-side command starts this program again, and a program linked
// against the HTTP client pulls in some forty shared objects at start-up,
// which triples the cost of each callback. So the library is never linked:
// the first caller that needs it opens it with dlopen and resolves the few
// functions used here into a table. The recipe side never calls this.
//
// The header of the library is used for its types and constants only; no
// symbol of it is referenced directly.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace yot::net {

// How a library is told to speak only http and https: by the protocol
// names (CURLOPT_PROTOCOLS_STR, from 7.85.0) or by the older bit masks
// (CURLOPT_PROTOCOLS, from 7.19.4), which later versions deprecate.
enum class ProtocolOption { kNames, kBitmask };

// The form of the restriction that a library of this version (0xXXYYZZ, as
// curl_version_info gives it) and with these protocols (a null-terminated
// list) can apply. A library that cannot confine its transfers to http
// and https, or does not speak http, is refused: "libcurl <version> ...".
Result<ProtocolOption> protocol_option(unsigned version_num, const char* const* protocols);

// The functions used from the library, and what the loaded one can do.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  curl_version_info_data* (*version_info)(CURLversion stamp);

  ProtocolOption protocols = ProtocolOption::kNames;
  bool http2 = false;  // HTTP/2 is built in
};

// The loaded table. The first call opens the library and runs its global
// initialisation exactly once, whichever thread gets there first; later calls
// return the same table (or the same error). The library stays loaded for
// the life of the process. Error: "load HTTP client: <reason>", also for a
// library that protocol_option refuses.
Result<const CurlApi*> curl_api();

}  // namespace yot::net
