// What every request of one engine shares: the stores, the caches, the job limit, the scheduler,
// the recipe runner and the front end's hooks. The engine owns one; the request path
// (request_build.cc) works on it. Internal to the engine layer.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/wait_group.h"
#include "engine/build_result.h"
#include "engine/force_set.h"
#include "engine/input_caches.h"
#include "engine/job_slots.h"
#include "engine/lock_waits.h"
#include "engine/recipe_runner.h"
#include "engine/remote_cache.h"
#include "engine/scheduler.h"
#include "engine/served_contexts.h"
#include "metadata/request_store.h"
#include "model/config.h"
#include "model/variant.h"
#include "store/cas.h"
#include "store/trace_store.h"

namespace yot {

struct EngineParts {
  std::string root;     // the project root
  std::string program;  // the running program
  std::string bin_dir;  // temporary directory with a `yot` link to the program
  std::string build_stamp;
  Config config;
  Variant variant;

  RequestStore store{""};
  Cas cas{"", ""};
  TraceStore traces{""};
  InputCaches inputs;
  JobSlots slots;
  LockWaits lock_waits{""};
  Scheduler scheduler;
  ServedContexts contexts;  // until clear_caches()
  EngineHooks hooks;
  std::unique_ptr<RecipeRunner> runner;
  std::unique_ptr<RemoteCache> remote;  // when a cache URL is configured

  // The automatic snapshot restore: attempted once until clear_caches().
  Mutex snapshot_mu;
  bool snapshot_attempted GUARDED_BY(snapshot_mu) = false;
  // Set when a request placed an output (committed or restored), so the
  // front end knows whether the store may have grown (Engine::take_store_grew).
  std::atomic<bool> store_grew{false};
  // What a forced build rebuilds (Engine::force).
  ForceSet forced;

  // The root that trace keys and snapshots name paths relative to, when
  // `cache_portable_paths` is on; empty otherwise.
  std::string_view portable_root() const {
    return config.cache_portable_paths ? std::string_view(root) : std::string_view();
  }

  void info(std::string_view message) const {
    if (hooks.infof) hooks.infof(message);
  }
  void warn(std::string_view message) const {
    if (hooks.warnf) hooks.warnf(message);
  }
  void event(const BuildEvent& e) const {
    if (hooks.on_event) hooks.on_event(e);
  }
  // Hashes the files of stored trees as they are now, one status query
  // each for a file the persistent hash cache knows unchanged.
  FileHasher stored_file_hasher() {
    return [this](const std::string& f, mode_t* mode) { return inputs.hash_file_now(f, mode); };
  }

  // Work that runs on threads nobody joins (dependency checks, builds a
  // recipe submitted and left) is counted, so the engine can wait for it
  // before it goes away.
  void background_started();
  void background_finished();
  void wait_background_idle();

 private:
  WaitGroup background_;
};

}  // namespace yot
