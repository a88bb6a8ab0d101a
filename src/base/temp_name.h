// Names of this program's scratch files and directories in the temporary
// directory. Each carries the id of the process that made it: a process
// that is killed cannot remove its scratch (a half-restored snapshot can
// hold hundreds of megabytes), and only the id lets a later sweep tell
// such a leftover from the scratch of a process still at work.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace yot {

// "<temp_dir()>/yot-<kind>-<pid>-XXXXXX": a template for mkdtemp or
// mkostemp, which replace the six X's. `kind` names what the entry is for
// ("snapshot", "git-fetch"); it may hold "-" but no "/".
std::string temp_template(std::string_view kind);

// The process a name made from temp_template (after mkdtemp) belongs to;
// absent for any other name.
std::optional<pid_t> temp_name_owner(std::string_view name);

}  // namespace yot
