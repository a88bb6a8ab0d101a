/*
 * Turns bytes, a path or an open descriptor into hash text, and checks that a text has that form.
 * hash_file only opens the file and hands the descriptor to hash_fd, whose loop feeds one Hasher
 * until read() returns 0.
 */
#include "store/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/quote.h"
#include "base/unique_fd.h"

namespace yot {

std::string hash_bytes(std::string_view data) {
  Hasher h;
  h.update(data);
  return h.hex_final();
}

Result<std::string> hash_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error("open", path, errno);
  return hash_fd(fd.get(), path);
}

Result<std::string> hash_fd(int fd, const std::string& name) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t kChunk = 256 * 1024;
  // Left uninitialised, since update() is given only the n bytes that read() has just filled.
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  Hasher h;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A signal came before any byte was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      return os_error("read", name, errno);
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.hex_final();
}

bool is_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void> check_hash(std::string_view text) {
  if (is_hash(text)) return {};
  return Error("invalid hash " + quote(text), ErrorCode::kInvalid);
}

}  // namespace yot
