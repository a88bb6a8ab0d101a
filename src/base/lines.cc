/*
 * Builds the error that line readers return for overlong lines.
 */
#include "base/lines.h"

namespace yot {

Error line_too_long_error() { return Error("line too long", ErrorCode::kInvalid); }

}  // namespace yot
