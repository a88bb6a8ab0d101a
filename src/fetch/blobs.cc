/*
 * Turns pinned entries into paths in the content store, downloading only what is absent. The
 * lookups by inline hash, by name and over a whole list all end in blob(), which compares a
 * download's hash with the pinned one after the bytes are stored. hash_urls() serves the opposite
 * case, where the hash is not known yet, and fetch_add() records its result as a new entry.
 */
#include "fetch/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/fs.h"
#include "base/quote.h"
#include "fetch/transports.h"
#include "store/hash.h"

namespace yot::fetch {

Result<std::string> blob(const Cas& cas, const Entry& entry, net::TransferMeter* meter) {
  // Only the lowercase form can name a stored blob; an uppercase hash
  // parses but never matches what a download computes.
  if (is_hash(entry.hash)) {
    std::string path = cas.blob_path(entry.hash);
    if (path_exists(path)) {
      // The recipe reads it next: a collection must take it for used, as
      // nothing else may list it (store_gc.h).
      (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      return path;
    }
  }
  // Holds only the latest failure: if the first URL cannot be reached and the second serves other
  // bytes, the mismatch is what gets reported.
  std::optional<Error> last;
  for (const std::string& url : entry.urls) {
    auto got = fetch_url(cas, url, meter);
    if (!got) {
      last = got.error();
      continue;
    }
    // Equal hashes mean the download was stored at exactly this path.
    if (*got == entry.hash) return cas.blob_path(entry.hash);
    last = make_error("{}: hash mismatch: expected {}, got {}", url, entry.hash, *got);
  }
  // Each failed pass sets the error, so it is unset only when the list was empty.
  if (!last) return make_error("fetch {}: no URLs", entry.name);
  return wrap(*last, "fetch {} ({}): all URLs failed; last error", entry.name,
              short_hash(entry.hash));
}

Result<std::string> blob_inline(const Cas& cas, std::string_view hash,
                                const std::vector<std::string>& urls, net::TransferMeter* meter) {
  // Checked before the entry is built, so a malformed hash costs no download.
  if (auto ok = check_entry_hash(hash); !ok) return wrap(ok.error(), "fetch");
  if (urls.empty()) return Error("fetch: no URLs", ErrorCode::kInvalid);
  Entry e{std::string(short_hash(hash)), std::string(hash), urls};
  return blob(cas, e, meter);
}

Result<HashedUrl> hash_urls(const Cas& cas, const std::vector<std::string>& urls,
                            net::TransferMeter* meter) {
  if (urls.empty()) return Error("fetch: no URLs", ErrorCode::kInvalid);
  std::optional<Error> last;
  for (const std::string& url : urls) {
    auto got = fetch_url(cas, url, meter);
    if (got) return HashedUrl{std::move(*got), url};
    last = got.error();
  }
  // Safe to dereference: the list is not empty here, and every URL that failed left its error.
  return *last;
}

Result<std::vector<std::string>> all(const Cas& cas, const std::vector<Entry>& entries,
                                     net::TransferMeter* meter) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    // A failure returns at once and drops the paths gathered so far, though their blobs stay
    // stored.
    TRY_ASSIGN(std::string path, blob(cas, e, meter));
    out.push_back(e.name + "=" + path);
  }
  return out;
}

Result<std::string> named(const Cas& cas, const std::vector<Entry>& entries, std::string_view name,
                          net::TransferMeter* meter) {
  for (const Entry& e : entries) {
    // The first match decides, even when its fetch fails; a later entry of the same name is not
    // tried.
    if (e.name != name) continue;
    TRY_ASSIGN(std::string path, blob(cas, e, meter));
    return e.name + "=" + path;
  }
  return make_error("fetch: no entry named {}", quote(name));
}

Result<std::vector<std::string>> fetch_from_file(const Cas& cas, const std::string& file,
                                                 std::string_view name, net::TransferMeter* meter) {
  TRY_ASSIGN(std::vector<Entry> entries, parse_file(file));
  // An empty name means the whole file, so it never reaches the search by name.
  if (name.empty()) return all(cas, entries, meter);
  TRY_ASSIGN(std::string item, named(cas, entries, name, meter));
  return std::vector<std::string>{std::move(item)};
}

Result<HashedUrl> fetch_add(const Cas& cas, const std::string& file, std::string_view name,
                            const std::vector<std::string>& urls, net::TransferMeter* meter) {
  TRY_ASSIGN(HashedUrl got, hash_urls(cas, urls, meter));
  // The hash comes from the one URL that worked; those after it are recorded without having been
  // contacted.
  TRY(append_entry(file, name, got.hash, urls));
  return got;
}

}  // namespace yot::fetch
