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

#include <cstdint>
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
// order; files that cannot be read are left out. With a `portable_root`
// (trace_key.h), recorded paths below it are written in portable form.
Result<std::string> build_snapshot_archive(const std::vector<Request>& requests,
                                           const std::string& base_dir,
                                           std::string_view portable_root = {});

// Bounds on what a snapshot may unpack to. An archive may come from a
// remote nobody vouches for, and a few compressed megabytes can inflate to
// gigabytes in $TMPDIR and in the build directory.
struct SnapshotLimits {
  // A state file lists a request's inputs, some 100 bytes each: 64 MiB is
  // over half a million of them.
  uint64_t state_file_bytes = uint64_t{64} << 20;
  // Three state files per request: 2 GiB holds some 20,000 requests whose
  // every deep record lists 1,000 inputs.
  uint64_t unpacked_bytes = uint64_t{2} << 30;
  // The archive file itself, local or pulled.
  uint64_t archive_bytes = uint64_t{1} << 30;
};

// Writes the request-state files of the archive at `archive_path` into
// `base_dir`, each atomically, request by request: all of a request's
// files, and only for a request that has none of them there (recorded
// state is never replaced). The count of files written, and the error that
// stopped the extraction ("gzip: ..." for a stream that is not one). An
// archive that passes a bound is refused whole: nothing is written, and
// `too_large` is set.
struct Extracted {
  int files = 0;
  std::optional<Error> error;
  bool too_large = false;
};
// Paths in portable form are written below `local_root`, when given.
Extracted extract_snapshot(const std::string& archive_path, const std::string& base_dir,
                           const SnapshotLimits& limits = {}, std::string_view local_root = {});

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

// The same without the checks' errors: tries `keys` in order. A remote
// snapshot over its bounds is a miss that switches the remote off.
SnapshotResult pull_snapshot_keys(Engine& engine, const std::vector<std::string>& keys,
                                  const SnapshotLimits& limits = {});

}  // namespace yot
