// Error texts on the wire. A reply is one line, but an error can span
// several (a missing recipe lists where it was looked for), so an error's
// line feeds travel as "\n" and its backslashes as "\\"; the client turns
// them back, and the recipe sees the whole message.
#pragma once

#include <string>
#include <string_view>

namespace yot {

std::string escape_error_text(std::string_view text);
// The inverse of escape_error_text; a lone backslash before any other byte
// stays as it is.
std::string unescape_error_text(std::string_view text);

}  // namespace yot
