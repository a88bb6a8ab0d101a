#include "cli/recipe_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/log.h"

namespace yot {
namespace {

// Reads up to `size` bytes at `offset`; fewer only at the end of the file
// or on a read error.
std::string read_at(int fd, size_t offset, size_t size) {
  std::string buf(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Copies bytes [from, to) of `in` to `out` in bounded chunks; returns the
// last byte copied, or '\n' when nothing was.
char copy_range(int in, size_t from, size_t to, int out) {
  constexpr size_t kChunk = 64 * 1024;
  char last = '\n';
  for (size_t off = from; off < to;) {
    std::string chunk = read_at(in, off, std::min(kChunk, to - off));
    if (chunk.empty()) break;
    write_all(out, chunk);
    last = chunk.back();
    off += chunk.size();
  }
  return last;
}

}  // namespace

void write_recipe_output(int out, const Target& target, int output_fd, std::string_view log_file,
                         const Terminal& term) {
  struct stat st;
  if (output_fd < 0 || ::fstat(output_fd, &st) != 0 || st.st_size <= 0) return;
  const size_t size = static_cast<size_t>(st.st_size);
  const std::string label = target.str();
  write_all(out,
            paint(term, kFailureColour, fmt::format("---- recipe output: {} ----", label)) + "\n");
  char last;
  if (size <= kRecipeOutputShownWhole) {
    last = copy_range(output_fd, 0, size, out);
  } else {
    // The first and the last lines that fit, cut where a line ends (in
    // the middle of a line only when none ends within the budget).
    std::string head = read_at(output_fd, 0, kRecipeOutputHeadTail);
    if (size_t nl = head.rfind('\n'); nl != std::string::npos) head.resize(nl + 1);
    size_t tail_from = size - kRecipeOutputHeadTail;
    std::string tail_start = read_at(output_fd, tail_from, kRecipeOutputHeadTail);
    if (size_t nl = tail_start.find('\n'); nl != std::string::npos && nl + 1 < tail_start.size()) {
      tail_from += nl + 1;
    }
    write_all(out, head);
    if (!head.empty() && head.back() != '\n') write_all(out, "\n");
    std::string skipped = fmt::format("---- {} bytes left out", tail_from - head.size());
    if (!log_file.empty()) skipped += fmt::format("; the whole output is in {}", log_file);
    write_all(out, paint(term, kFailureColour, skipped + " ----") + "\n");
    last = copy_range(output_fd, tail_from, size, out);
  }
  if (last != '\n') write_all(out, "\n");
  write_all(
      out,
      paint(term, kFailureColour, fmt::format("---- end recipe output: {} ----", label)) + "\n");
}

}  // namespace yot
