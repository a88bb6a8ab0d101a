// Error texts on the wire. A reply is one line, but an error can span
// several (a missing recipe lists where it was looked for), so an error's
// line feeds travel as "\n" and its backslashes as "\\": no line of an
// error text, whatever names it quotes, can reach the client as a reply of
// its own. The client turns them back; the recipe client then tells the
// recipe the first line.
#pragma once

#include <string>
#include <string_view>

namespace yot {

std::string escape_error_text(std::string_view text);
// The inverse of escape_error_text; a lone backslash before any other byte
// stays as it is.
std::string unescape_error_text(std::string_view text);

}  // namespace yot
