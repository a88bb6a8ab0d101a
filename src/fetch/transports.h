// The fetch transports: given one URL, get its bytes into the content
// store's blob area and return their BLAKE2b-256 hash. Which hash was
// wanted is the caller's business (blobs.h); a transport never checks one.
//
//   http(s)://host/path   one GET through the HTTP client
//   file:///abs/path      a local file (percent-decoded path; a host part
//                         is ignored)
//   git+<url>#<ref>       a shallow clone of the branch or tag, delivered as
//                         the tar archive `git archive` writes of its tree
//   curl://<args>         the output of `curl --fail --silent <args>`,
//                         the arguments split at white space
//
// Content is streamed into the store while it is hashed (blob_sink.h), so
// a failed transport leaves no temporary file and never a partial blob. The
// git and curl programs are found through PATH and run with this process's
// environment and working directory, their arguments passed as separate
// words, never through a shell.
//
// A meter, where given, counts the bytes of HTTP downloads as they arrive
// (net/transfer_meter.h); the other transports do not report to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/transfer_meter.h"
#include "store/cas.h"

namespace yot::fetch {

// Picks the transport by the URL's form. Errors: "parse URL \"...\": ...",
// "unsupported URL scheme \"ftp\" in \"ftp://h/x\"", and the transport's.
Result<std::string> fetch_url(const Cas& cas, std::string_view url,
                              net::TransferMeter* meter = nullptr);

// "GET <url>: <reason>" for a failed request, "GET <url>: status <n>" for
// any final status but 200; a storing error is returned unchanged.
Result<std::string> fetch_http(const Cas& cas, const std::string& url,
                               net::TransferMeter* meter = nullptr);
// The open error unchanged, or a storing error.
Result<std::string> fetch_file(const Cas& cas, const std::string& path);
// `url` with its "git+" prefix. Errors: "parse git URL \"...\": ...",
// "git URL \"...\": missing #ref fragment", "git clone <repo>#<ref>: ...",
// "git archive: ...". The clone lives in a fresh "yot-git-fetch-<pid>-*"
// directory below the temporary directory, removed on every way out.
Result<std::string> fetch_git(const Cas& cas, std::string_view url);
// The text after "curl://". Errors: "curl://: empty arguments",
// "curl <args>: ..." (a failure to start, or curl's exit status), and
// check_curl_words'.
Result<std::string> fetch_curl(const Cas& cas, std::string_view args);

// Refuses the curl options that write files or read configuration, before
// curl runs: a fetch URL may change what is downloaded and how, but its
// words must not write outside the content store or read another command
// line from a file. Long options are matched as curl matches them,
// abbreviations included (--dump-h is --dump-header); short ones also
// inside a group (-sKfile, -so). Error: "curl://: refused option \"-o\"
// (it writes files or reads configuration)".
Result<void> check_curl_words(const std::vector<std::string>& words);

}  // namespace yot::fetch
