// The process-wide logger: lines on standard error with the prefix "yot: "
// and no time stamp. Each line is written with one write call, so lines of
// concurrent threads never interleave.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace yot {

class Error;

// Writes "yot: <message>" and a newline unless the message ends in one.
void log_line(std::string_view message);
// The line that log_line writes, for writers that place it themselves.
std::string log_text(std::string_view message);

// Logs the message and exits with status 1.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(const Error& error);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
  fatal(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Writes the whole text to a descriptor, retrying short writes; errors
// (a closed pipe, say) are ignored.
void write_all(int fd, std::string_view text);

}  // namespace yot
