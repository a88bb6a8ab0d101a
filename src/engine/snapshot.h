// Snapshots: the recorded build state of a set of requests (their
// buildinfo, buildinfo-deep and stamp files, not their outputs) in one
// gzip-compressed tar, stored under a key that the project's
// `cache_snapshot_key` command prints, locally at
// `<store>/snapshot/<variant>/<key>` and in the remote cache at the same
// relative path. Restoring one writes those files back into the build
// directory; the outputs then come from the local or remote store through
// the traces and trees the files name. A fresh checkout so reuses results
// recorded elsewhere.
//
// Restoring never writes anything but request-state files: an entry is
// taken only when its cleaned name lies under "v/", ends in "buildinfo",
// "buildinfo-deep" or "stamp", is a regular file and does not run through
// a symbolic link below the build directory (such as a request's out
// link), and a request's files are restored only where it has no state
// at all, all of them or none. Snapshot keys are path elements: a key holding "..", an empty
// element, a leading "/", a NUL or a line break is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "model/request.h"

namespace yot {

// The candidate keys: the non-empty, trimmed lines the command prints when
// `sh -c` runs it in `root` (standard error discarded). Error: the exit
// status ("exit status 1") or the failure to start.
Result<std::vector<std::string>> eval_snapshot_keys(const std::string& root,
                                                    const std::string& command);

// Error "invalid snapshot key \"<key>\"" for a key that is not a path of
// plain names.
Result<void> check_snapshot_key(std::string_view key);

// The archive of the requests' state files below `base_dir`, in request
// order; files that cannot be read are left out.
Result<std::string> build_snapshot_archive(const std::vector<Request>& requests,
                                           const std::string& base_dir);

// Writes the archive's request-state files into `base_dir`, each
// atomically, request by request: all of a request's files, and only for a
// request that has none of them there (recorded state is never replaced).
// The count of files written, and the error that stopped the extraction
// ("gzip: ..." for a stream that is not one).
struct Extracted {
  int files = 0;
  std::optional<Error> error;
};
Extracted extract_snapshot(std::string_view archive, const std::string& base_dir);

// Pushes the requests' state under the first candidate key, locally and
// to the remote cache when one is configured. Errors: "cache_snapshot_key
// not configured in .yot.config", "cache_snapshot_key: <cause>",
// "cache_snapshot_key produced no keys", "build snapshot: ...", "create
// snapshot dir: ...", "write snapshot: ..."; a failed upload is in the
// result.
Result<SnapshotPushResult> snapshot_push_requests(Engine& engine,
                                                  const std::vector<Request>& requests);

// Restores the first snapshot found at a candidate key, local ones before
// remote ones. Errors as for the push's key; nothing found or a failed
// extraction is in the result.
Result<SnapshotResult> snapshot_pull(Engine& engine);

// The same without the checks' errors: tries `keys` in order.
SnapshotResult pull_snapshot_keys(Engine& engine, const std::vector<std::string>& keys);

}  // namespace yot
