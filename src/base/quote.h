// The double-quoted form of a text, used wherever a message shows a value
// that may hold spaces or control bytes: printable UTF-8 is kept; \a \b \f
// \n \r \t \v \\ \" use short escapes; other control bytes and invalid UTF-8
// bytes become \xHH; other non-printable code points \uHHHH or \UHHHHHHHH.
#pragma once

#include <string>
#include <string_view>

namespace yot {

std::string quote(std::string_view text);

}  // namespace yot
