/*
 * Blocks the interrupt signals and leaves them to one detached thread, which cleans up and ends
 * the process. The directory to remove and the exit status are shared globals, one under a mutex
 * and one atomic, and the watcher reads them only once a signal has arrived, so the latest values
 * count.
 */
#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/thread.h"
#include "base/walk.h"
#include "cli/build_console.h"
#include "protocol/session.h"

namespace yot {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Mutex cleanup_mu;
std::string cleanup_bin_dir GUARDED_BY(cleanup_mu);
std::atomic<int> interrupt_status{1};

}  // namespace

void set_interrupt_cleanup(std::string bin_dir) {
  MutexLock lock(cleanup_mu);
  cleanup_bin_dir = std::move(bin_dir);
}

void set_interrupt_status(int status) { interrupt_status.store(status); }

void remove_interrupted_files() {
  std::string bin_dir;
  {
    // Copied under the lock and removed after its release, so a long removal does not block
    // set_interrupt_cleanup.
    MutexLock lock(cleanup_mu);
    bin_dir = cleanup_bin_dir;
  }
  if (!bin_dir.empty()) (void)remove_all(bin_dir);
  remove_session_sockets();
}

void setup_signal_handler() {
  sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto watcher = spawn_detached_thread(
      [set] {
        int sig = 0;
        // sigwait only fails for an invalid set; loop on the impossible
        // rather than exit on a spurious return.
        while (sigwait(&set, &sig) != 0) {
        }
        erase_status_line_at_exit();
        remove_interrupted_files();
        // _exit skips atexit handlers and static destructors, which could otherwise run while
        // other threads still use what they destroy.
        _exit(interrupt_status.load());
      },
      64 * 1024);
  if (!watcher) fatal(watcher.error());
}

}  // namespace yot
