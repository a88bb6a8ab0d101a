// What `yot serve` answers: a directory served over HTTP as a remote cache.
// GET and HEAD read files below the directory, PUT writes them atomically,
// and every request path is cleaned lexically and refused when it could
// name anything outside the directory.
//
// Uploads to content-addressed paths (cas/blob/hh/h and cas/tree/hh/h) are
// verified: the body must hash to h, or nothing is stored. The served
// directory is by default the project's own store, which local builds trust
// without hashing again, so a wrong body there would poison every build of
// this machine. Traces and snapshots are stored as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/serve_auth.h"
#include "net/http_server.h"

namespace yot {

// The cleaned path (starting with "/") that a request target names: the
// query is dropped, percent escapes are decoded, the path is cleaned
// lexically. nullopt for a target that must be refused with "bad path": a
// cleaned path holding ".." anywhere, a bad escape, a NUL byte, or a
// target that is not a path.
std::optional<std::string> request_path(std::string_view target);

// For a cleaned path below cas/blob/ or cas/tree/: the hash the body must
// have, or an error when the path is not of the form hh/h with h a content
// hash and hh its first two characters. nullopt for every other path.
Result<std::optional<std::string>> content_address(std::string_view clean_path);

// What `yot serve` adds to serving a directory; all off by default.
struct CacheServerOptions {
  std::string dir;
  // With tokens, an upload without a token allowed to write is refused
  // (401, or 403 for a read-only token) and stores nothing; with
  // `auth_reads` too, so are reads without any valid token.
  std::optional<ServeTokens> tokens = std::nullopt;
  bool auth_reads = false;
  // Above zero: the served files are kept within this many bytes, the
  // least recently used going first (cache_bound.h).
  uint64_t max_size = 0;
  // Not empty: one line per request is appended to this file.
  std::string log_file = {};
};

// The request handler serving `dir`, as `yot serve` runs it without flags.
net::HttpHandler cache_handler(std::string dir);

// The request handler with its counters, its size bound and its log.
// Besides the files it answers GET /status with a JSON object: "files" and
// "bytes" (with a size bound), "limit" (0 for none), "hits", "misses",
// "uploads", "refused_uploads", "evicted", "uptime_seconds".
// Errors: opening the log, indexing the directory.
Result<net::HttpHandler> cache_handler(CacheServerOptions options);

}  // namespace yot
