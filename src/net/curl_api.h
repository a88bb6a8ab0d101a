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

// The functions used from the library.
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
};

// The loaded table. The first call opens the library and runs its global
// initialisation exactly once, whichever thread gets there first; later calls
// return the same table (or the same error). The library stays loaded for
// the life of the process. Error: "load HTTP client: <reason>".
Result<const CurlApi*> curl_api();

}  // namespace yot::net
