#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "base/log.h"
#include "base/thread.h"

namespace yot {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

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
        _exit(1);
      },
      64 * 1024);
  if (!watcher) fatal(watcher.error());
}

}  // namespace yot
