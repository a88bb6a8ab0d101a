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

// The request handler serving `dir`.
net::HttpHandler cache_handler(std::string dir);

}  // namespace yot
