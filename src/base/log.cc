#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace yot {

void write_all(int fd, std::string_view text) { (void)write_full(fd, text, "output"); }

std::string log_text(std::string_view message) {
  std::string line = "yot: ";
  line.append(message);
  if (line.back() != '\n') line += '\n';
  return line;
}

void log_line(std::string_view message) { write_all(STDERR_FILENO, log_text(message)); }

void fatal(std::string_view message) {
  // Flush what was printed on standard output before the error, then end
  // without running destructors that other threads may still be using.
  std::fflush(nullptr);
  log_line(message);
  std::_Exit(1);
}

void fatal(const Error& error) { fatal(std::string_view(error.message())); }

}  // namespace yot
