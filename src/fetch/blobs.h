// Getting pinned files into the content store: the blob of one entry, of
// an inline hash and mirror list, of every entry of a `.fetch` file or of
// one by name, and the hash of whatever a URL serves.
//
// A blob already in the store is used as it is, without contacting any
// URL. Otherwise the URLs are tried once each, in order; a download whose
// hash differs from the pinned one counts as that mirror failing (its
// bytes stay in the store under their own hash, complete and harmless).
// The package keeps no state between calls; concurrent fetches into one
// store, from threads or processes, are safe. Every function takes an
// optional meter that counts the bytes of its HTTP downloads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fetch/entries.h"
#include "net/transfer_meter.h"
#include "store/cas.h"

namespace yot::fetch {

// The blob path of the entry's content. When every URL fails:
// "fetch <name> (<hash12>): all URLs failed; last error: <error>", the
// last error being the transport's or
// "<url>: hash mismatch: expected <hash>, got <hash>"; with no URLs at
// all "fetch <name>: no URLs".
Result<std::string> blob(const Cas& cas, const Entry& entry, net::TransferMeter* meter = nullptr);

// blob() of an entry named by the hash's first 12 characters. Errors first:
// "fetch: hash must be 64 hex chars, got <n>", "fetch: invalid hex in
// hash: ...", "fetch: no URLs".
Result<std::string> blob_inline(const Cas& cas, std::string_view hash,
                                const std::vector<std::string>& urls,
                                net::TransferMeter* meter = nullptr);

struct HashedUrl {
  std::string hash;
  std::string url;  // the URL that worked
};

// Downloads from the first URL that works and returns its content's hash
// (the content stays in the store). With no URLs "fetch: no URLs"; when all
// fail, the last URL's error unchanged.
Result<HashedUrl> hash_urls(const Cas& cas, const std::vector<std::string>& urls,
                            net::TransferMeter* meter = nullptr);

// "NAME=PATH" for every entry in order; the first failure is returned
// unchanged and the entries after it are not fetched.
Result<std::vector<std::string>> all(const Cas& cas, const std::vector<Entry>& entries,
                                     net::TransferMeter* meter = nullptr);

// "NAME=PATH" for the first entry of that name; "fetch: no entry named
// \"<name>\"" when there is none.
Result<std::string> named(const Cas& cas, const std::vector<Entry>& entries, std::string_view name,
                          net::TransferMeter* meter = nullptr);

// The entries of a `.fetch` file, all of them (an empty name) or the one
// named, as "NAME=PATH" texts. Parse and fetch errors are returned
// unchanged.
Result<std::vector<std::string>> fetch_from_file(const Cas& cas, const std::string& file,
                                                 std::string_view name,
                                                 net::TransferMeter* meter = nullptr);

// Downloads from the first working URL, then appends an entry with that
// hash and all the URLs to the file. The download comes first, so a bad
// name or a duplicate is reported only after it (the blob stays).
Result<HashedUrl> fetch_add(const Cas& cas, const std::string& file, std::string_view name,
                            const std::vector<std::string>& urls,
                            net::TransferMeter* meter = nullptr);

}  // namespace yot::fetch
