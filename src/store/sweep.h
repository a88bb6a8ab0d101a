// Removing what killed processes left behind.
//
// Every publication first writes under a temporary name that carries the
// writer's process id (atomic_fs.h), and so do the engine's own temporary
// directories and sockets. A process killed in the middle leaves such a
// name for good: the next build of the same request cleans its request
// directory, but nothing else ever looks at a half-written blob or tree in
// the shared store. A sweep removes the names whose process is gone.
//
// A name counts as left behind only when no process with its id exists
// and it has not changed for a while: the id check alone could mistake a
// live writer in another pid namespace that shares the directory for a
// dead one, and a live writer keeps its file's time fresh.
//
// Sweeping reads whole directories, so it runs at most once per interval,
// recorded by the time of a stamp file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace yot {

// The process a name in a swept directory belongs to; absent for names a
// sweep leaves alone.
using NameOwner = std::function<std::optional<pid_t>(std::string_view name)>;

// Removes, with everything below them, the entries of `dir` and of its
// subdirectories down to `depth` levels (1: the entries of `dir` alone; 2
// also those of its subdirectories, as in the store's fan-out) that
// `owner` names a process for, when that process is gone and the entry
// was last changed at least `min_age` ago. Such an entry is never
// descended into. Returns how many were removed. Errors are ignored: a
// sweep never fails.
size_t sweep_orphans(const std::string& dir, int depth, std::chrono::seconds min_age,
                     const NameOwner& owner);

// Whether a sweep is due: the file `stamp` is missing or was last touched
// at least `interval` ago. When it is, the stamp is touched (created when
// missing) before this returns, so processes that start together do not
// all sweep.
bool sweep_due(const std::string& stamp, std::chrono::seconds interval);

}  // namespace yot
