// The interrupt handler of `build` and `test`: the first SIGINT or SIGTERM
// ends the process at once with status 1, without any clean-up (interrupted
// work leaves only temporary names that the next build removes).
#pragma once

namespace yot {

// Blocks SIGINT and SIGTERM in the calling thread and starts a small watcher
// thread that waits for either and then calls _exit(1). Must be called
// before the command starts any other thread: threads inherit the blocked
// mask, so the watcher is the only one that receives the signals. Child
// processes get the default mask back (base/spawn.h). A failure to start the
// watcher is fatal.
void setup_signal_handler();

}  // namespace yot
