// Commands this build of yot does not offer. Each one that works on a
// project opens it first, so root and configuration errors already show,
// then says plainly that the command is not available; none pretends to
// work.
#include <string_view>

#include "base/log.h"
#include "cli/command_handlers.h"
#include "cli/project.h"

namespace yot {
namespace {

[[noreturn]] void not_available(std::string_view command) {
  fatalf("{} is not available yet", command);
}

}  // namespace

int cmd_serve(const std::vector<std::string>&) { not_available("serve"); }

}  // namespace yot
