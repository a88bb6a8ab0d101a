// The engine of a project command, wired to the terminal: progress lines
// and live recipe output in verbose mode, and the framing of a failed
// recipe's captured output otherwise.
#pragma once

#include <memory>
#include <string_view>

#include "cli/project.h"
#include "engine/engine.h"

namespace yot {

// Constructs the engine (fatal on failure) and sets its hooks.
std::unique_ptr<Engine> make_engine(const ProjectEnv& env, bool verbose, int jobs = 0);

// The text printed for a failed recipe: nothing for empty output, else the
// output between "---- recipe output: <target> ----" and
// "---- end recipe output: <target> ----" lines, with a newline added when
// the output lacks a final one.
std::string frame_recipe_output(const Target& target, std::string_view output);

// Closes the engine, then ends the process with a fatal line.
// The line that reports an automatic snapshot restore; empty when there is
// nothing to say at this verbosity.
std::string snapshot_event_text(const SnapshotEvent& e, bool verbose);

[[noreturn]] void fatal_closing(Engine& engine, std::string_view message);

}  // namespace yot
