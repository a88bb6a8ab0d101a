/*
 * Turns errno values into Error objects whose text, code and raw errno all derive from the same
 * number, passed in by the caller.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace yot {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers the first letter unless a second capital follows: "Permission denied" becomes
  // "permission denied", while text starting with "RPC" would stay.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

static ErrorCode code_for(int err) {
  switch (err) {
    case ENOENT: return ErrorCode::kNotFound;
    case EEXIST: return ErrorCode::kExists;
    default: return ErrorCode::kOther;
  }
}

Error os_error(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errno_text(err)), code_for(err), err);
}

Error os_error(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, errno_text(err)), code_for(err), err);
}

}  // namespace yot
