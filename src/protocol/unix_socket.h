// Unix-domain stream sockets for the recipe protocol: listening at a path,
// connecting to one, and writing whole messages. Every descriptor is
// close-on-exec, so a recipe child never inherits a session's socket.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

// A socket listening at `path`. Errors read "listen <path>: <reason>"; a
// path too long for a socket address fails with "file name too long".
Result<int> listen_unix(const std::string& path);

// A socket connected to `path`. Errors read "connect <path>: <reason>".
Result<int> dial_unix(const std::string& path);

// Writes all of `data`, retrying short writes; never raises SIGPIPE.
// Returns false when the peer is gone or the write fails.
bool send_all(int fd, std::string_view data);

}  // namespace yot
