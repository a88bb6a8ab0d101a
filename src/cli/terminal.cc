/*
 * Turns the state of standard error and the environment into flags, which paint then consults so
 * that callers need not test for colour themselves.
 */
#include "cli/terminal.h"

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace yot {
namespace {

// Any non-empty value counts, so NO_COLOR=0 still turns colour off.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Terminal Terminal::detect() {
  Terminal t;
  t.is_tty = ::isatty(STDERR_FILENO) == 1;
  const char* term = std::getenv("TERM");
  const bool capable =
      t.is_tty && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
  t.status = capable && !env_set("YOT_NO_STATUS");
  t.colour = capable && !env_set("NO_COLOR");
  return t;
}

int Terminal::columns() {
  struct winsize ws {};
  // The call can succeed yet report 0 columns when the terminal's size was never set, so zero also
  // falls back to 80.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string paint(const Terminal& term, std::string_view sgr, std::string_view text) {
  if (!term.colour) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

}  // namespace yot
