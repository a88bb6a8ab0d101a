// SIGPIPE handling. A peer that closes its socket or pipe early must cost
// one error value (EPIPE), never the process, so the program ignores SIGPIPE
// from its first line on. Children get the default back (spawn.h).
#pragma once

namespace yot {

// Sets SIGPIPE to be ignored for the whole process.
void ignore_sigpipe();

}  // namespace yot
