/*
 * Sets SIGPIPE to SIG_IGN through sigaction, with an empty mask.
 */
#include "base/sigpipe.h"

#include <signal.h>

namespace yot {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace yot
