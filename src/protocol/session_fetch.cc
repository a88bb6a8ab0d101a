// The session's fetch commands: files pinned by hash in `.fetch` files, and
// inline fetches of one hash from given mirrors. Blobs land in the engine's
// content store.
//
// A `.fetch` file is an input of the target: it is recorded as a source
// before anything is downloaded, so the record holds it even when a
// download fails. The blobs themselves are not recorded; the hashes in the
// recorded file fix their content.
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "fetch/blobs.h"
#include "fetch/entries.h"
#include "protocol/payload.h"
#include "protocol/session.h"

namespace yot {

Result<std::string> Session::handle_fetch(std::string_view payload) {
  CutResult parts = cut(payload, ' ');
  std::string file = resolve_src_path(parts.before);
  auto hash = cb_->hash_file(file);
  if (!hash) return wrap(hash.error(), "fetch");
  {
    std::lock_guard lock(mu_);
    sources_.push_back(SourceDep{file, std::move(*hash), false});
  }
  auto entries = fetch::parse_file(file);
  if (!entries) return wrap(entries.error(), "fetch");
  if (parts.found && !parts.after.empty()) return fetch::named(cas_, *entries, parts.after);
  TRY_ASSIGN(std::vector<std::string> items, fetch::all(cas_, *entries));
  return join(items, kUnitSepText);
}

Result<std::string> Session::handle_fetch_inline(std::string_view payload) {
  std::vector<std::string_view> items = split_all(payload, kUnitSep);
  if (items.size() < 2) return make_error("fetch-inline: expected hash and at least one URL");
  std::vector<std::string> urls(items.begin() + 1, items.end());
  return fetch::blob_inline(cas_, items[0], urls);
}

}  // namespace yot
