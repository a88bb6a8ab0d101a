// The engine of a project command, wired to the terminal: progress lines
// and live recipe output in verbose mode, build events for the status
// line, and the framing of a failed recipe's captured output otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/build_console.h"
#include "cli/project.h"
#include "engine/engine.h"

namespace yot {

// A console for a command that only moves bytes (a fetch, a push): on a
// terminal that allows a status line, it shows them, named `what`, between
// begin_pass() and end_pass().
std::shared_ptr<BuildConsole> transfer_console(std::string what);

// Constructs the engine (fatal on failure) and sets its hooks, which print
// through `console` (one on standard error without a status line when
// none is given).
std::unique_ptr<Engine> make_engine(const ProjectEnv& env, bool verbose, int jobs = 0,
                                    std::shared_ptr<BuildConsole> console = nullptr);

// The line that reports an automatic snapshot restore; empty when there is
// nothing to say at this verbosity.
std::string snapshot_event_text(const SnapshotEvent& e, bool verbose);

// Closes the engine, then ends the process with a fatal line.
[[noreturn]] void fatal_closing(Engine& engine, std::string_view message);

}  // namespace yot
