// The interrupt handler of `build` and `test`: the first SIGINT or SIGTERM
// ends the process at once, with status 1 unless set_interrupt_status said
// otherwise (an interrupt is how a watch ends, after a pass that
// succeeded). Before it ends, it erases the
// status line from the terminal (build_console.h) and removes the
// engine's temporary files, which nothing else would ever remove: the
// temporary bin directory and the sockets of the process's recipe sessions.
// Everything else interrupted work leaves has temporary names that the next
// build removes.
#pragma once

#include <string>

namespace yot {

// Blocks SIGINT and SIGTERM in the calling thread and starts a small watcher
// thread that waits for either, removes the temporary files (as last set by
// set_interrupt_cleanup) and then calls _exit with the interrupt status. Must be called before the
// command starts any other thread: threads inherit the blocked mask, so the
// watcher is the only one that receives the signals. Child processes get the
// default mask back (base/spawn.h). A failure to start the watcher is fatal.
void setup_signal_handler();

// What an interrupt removes: `bin_dir` (the engine's temporary bin
// directory; empty for none) with everything in it, and every recipe
// session socket of this process, "yot-<pid>-*.sock" in the temporary
// directory. Safe to call from any thread at any time.
void set_interrupt_cleanup(std::string bin_dir);

// The exit status of an interrupt from now on (1 until set). Safe to call
// from any thread at any time.
void set_interrupt_status(int status);

// The removal itself, as the interrupt does it. Exposed for tests.
void remove_interrupted_files();

}  // namespace yot
