// Project set-up shared by every project command: the project root is the
// innermost directory, from the working directory upwards, holding a
// ".yot.config" or ".git" entry, and its configuration is ".yot.config"
// there (or the defaults when there is none).
#pragma once

#include <string>

#include "base/error.h"
#include "model/config.h"

namespace yot {

// What a project command works on.
struct ProjectEnv {
  std::string root;  // absolute path of the project root
  Config cfg;        // the loaded and normalised configuration
};

// The process's working directory as the system reports it (symbolic links
// resolved). Every command derives paths from this one value, so the root and
// the working directory's package always agree. Error: "getcwd: <reason>".
Result<std::string> working_dir();

// The innermost directory from `start` (absolute) upwards that has an entry
// named ".yot.config" or ".git" of any kind (only its existence is tested;
// ".yot.config" is looked at first, but a nearer ".git" wins over a
// ".yot.config" further up). Error: "cannot find project root (no
// .yot.config or .git)".
Result<std::string> find_root_from(const std::string& start);

// The configuration of the project at `root`: the defaults when
// "<root>/.yot.config" does not exist, otherwise the parsed file ("parse
// config: <error>"). Recipe directories written as target labels (starting
// with "@" or "//") are resolved against the root package and stored in
// their encoded form ("bad recipe_dir \"<path>\": <error>"); other paths stay
// as written.
Result<Config> read_project_config(const std::string& root);

// The fatal forms used by commands: each failure above ends the process
// with its message ("yot: <message>", status 1).
std::string find_root();
Config load_config(const std::string& root);
ProjectEnv open_project();

}  // namespace yot
