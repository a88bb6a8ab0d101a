/*
 * Builds a gzip-compressed tar from a list of names. Names are sorted, then each entry is turned
 * into a header block, its content and zero fill in one 1 MiB buffer, which goes to the gzip
 * writer whenever it lacks room and once more at the end. Header fields come from fixed values and
 * the caller's time rather than from the file's owner or timestamps. The result is written to a
 * temporary name, and the rename comes last, after the stream is finished and the file closed
 * without error.
 */
#include "archive/tar_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/gzip_writer.h"
#include "archive/io.h"

namespace yot::archive {
namespace {

constexpr size_t kBlock = 512;

// Writes v as zero-padded octal digits filling width-1 bytes, then a NUL.
bool put_octal(char* field, size_t width, uint64_t v) {
  size_t digits = width - 1;
  // Refuses a value that needs more digits: width 8 leaves 7 digits, up to 2097151, and width 12
  // leaves 11, just under 8 GiB. From 22 digits on any 64-bit value fits, and the shift would be
  // 66 or more, which is undefined.
  if (digits < 22 && v >> (3 * digits) != 0) return false;
  field[digits] = '\0';
  for (size_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> read_manifest(const std::string& path) {
  std::string text;
  if (path == "-") {
    char buf[65536];
    for (;;) {
      TRY_ASSIGN(size_t n, read_some(STDIN_FILENO, buf, sizeof buf, "/dev/stdin"));
      if (n == 0) break;
      text.append(buf, n);
    }
  } else {
    TRY_ASSIGN(UniqueFd fd, open_read(path));
    char buf[65536];
    for (;;) {
      TRY_ASSIGN(size_t n, read_some(fd.get(), buf, sizeof buf, path));
      if (n == 0) break;
      text.append(buf, n);
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> names;
  size_t start = 0;
  // For "a\n\nb" the newlines at 1 and 2 give "a" and an empty line, which is dropped; "b" then
  // runs to the end at 4, and start becomes 5, past the size, which ends the loop.
  while (start <= text.size() && !text.empty()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) names.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return names;
}

Result<void> format_ustar_header(char* b, std::string_view name, char type, uint32_t mode,
                                 uint64_t size, int64_t mtime, std::string_view link) {
  std::memset(b, 0, kBlock);
  // A long name is split at a slash into the prefix (155 bytes) and the
  // name field (100 bytes).
  if (name.size() <= 100) {
    std::memcpy(b, name.data(), name.size());
  } else {
    size_t cut = std::string_view::npos;
    // A slash at index 155 is the last usable one, as it leaves a prefix of exactly 155 bytes.
    // Searching downwards picks the longest prefix: a 160-byte name with slashes at 50 and 120
    // splits into 120 and 39 bytes. The slash itself is not stored, since readers put it back. A
    // directory's trailing slash is no split point, because the name field would be empty.
    size_t limit = std::min<size_t>(name.size() - 1, 155);
    for (size_t i = limit + 1; i-- > 0;) {
      if (name[i] == '/' && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
        cut = i;
        break;
      }
    }
    if (cut == std::string_view::npos || cut == 0) {
      return Error("name does not fit a USTAR header", ErrorCode::kInvalid);
    }
    std::memcpy(b + 345, name.data(), cut);
    std::memcpy(b, name.data() + cut + 1, name.size() - cut - 1);
  }
  if (link.size() > 100) return Error("link name does not fit a USTAR header", ErrorCode::kInvalid);
  std::memcpy(b + 157, link.data(), link.size());
  if (mtime < 0 || !put_octal(b + 136, 12, static_cast<uint64_t>(mtime))) {
    return Error("modification time does not fit a USTAR header", ErrorCode::kInvalid);
  }
  if (!put_octal(b + 124, 12, size)) {
    return Error("size does not fit a USTAR header", ErrorCode::kInvalid);
  }
  put_octal(b + 100, 8, mode);
  put_octal(b + 108, 8, 0);
  put_octal(b + 116, 8, 0);
  put_octal(b + 329, 8, 0);
  put_octal(b + 337, 8, 0);
  b[156] = type;
  // The literal is in two pieces because "\000" would be read as a single octal escape.
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  // The checksum counts its own field as eight spaces, so they must be in place before summing.
  // The sum is at most 512 * 255 = 130560, which fits the six digits written.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(b[i]);
  put_octal(b + 148, 7, sum);
  b[155] = ' ';
  return {};
}

namespace {

// Formats entries into a large buffer and hands full buffers to the
// compressor, so each file's bytes are read once, straight into the buffer.
class TarGzStream {
 public:
  TarGzStream(int fd, const std::string& name) : gz_(fd, name), buf_(new char[kSize]) {}

  Result<void> add(int dir_fd, const std::string& name, int64_t mtime) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return os_error("lstat", name, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // The spare byte lets a result shorter than the buffer prove that the target is complete,
      // since readlinkat cuts a long one off silently. If the target fills the buffer, the size is
      // doubled and the read repeated.
      std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 64) + 1, '\0');
      for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
        if (n < 0) return os_error("readlink", name, errno);
        if (static_cast<size_t>(n) < text.size()) {
          text.resize(static_cast<size_t>(n));
          break;
        }
        text.resize(text.size() * 2);
      }
      return header(name, '2', 0777, 0, mtime, text);
    }
    if (S_ISDIR(st.st_mode)) {
      std::string dir = name;
      if (dir.back() != '/') dir += '/';
      return header(dir, '5', 0755, 0, mtime, "");
    }
    if (!S_ISREG(st.st_mode)) return {};  // pipes, sockets, devices: skipped
    // One execute bit for anyone is enough: 0700 becomes 0755, while 0600 becomes 0644.
    uint32_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error("open", name, errno);
    UniqueFd file(fd);
    // The header commits to the size before any content is read. A file that grows meanwhile is
    // cut at that size, and one that shrinks is an error, as the entry could no longer be filled.
    TRY(header(name, '0', mode, size, mtime, ""));
    uint64_t left = size;
    while (left > 0) {
      // Without this flush a full buffer would ask for 0 bytes, and the 0 returned would look like
      // a shrunken file.
      if (used_ == kSize) TRY(flush());
      size_t room = kSize - used_;
      size_t want = left < room ? static_cast<size_t>(left) : room;
      TRY_ASSIGN(size_t got, read_some(fd, buf_.get() + used_, want, name));
      if (got == 0) return Error("file shrank while it was read", ErrorCode::kInvalid);
      used_ += got;
      left -= got;
    }
    return pad(size);
  }

  Result<void> finish() {
    // Two zero blocks mark the end of a tar.
    TRY(zeros(2 * kBlock));
    TRY(flush());
    return gz_.finish();
  }

 private:
  static constexpr size_t kSize = 1 << 20;

  Result<void> header(const std::string& name, char type, uint32_t mode, uint64_t size,
                      int64_t mtime, std::string_view link) {
    // The header is formatted in place, so it needs a whole block of contiguous room.
    if (kSize - used_ < kBlock) TRY(flush());
    TRY(format_ustar_header(buf_.get() + used_, name, type, mode, size, mtime, link));
    used_ += kBlock;
    return {};
  }

  Result<void> pad(uint64_t size) {
    // A size of 1300 leaves 276 bytes in its last block, so 236 zeros follow; a multiple of 512
    // gets none.
    size_t rem = static_cast<size_t>(size % kBlock);
    return rem == 0 ? Result<void>{} : zeros(kBlock - rem);
  }

  Result<void> zeros(size_t n) {
    // One flush is enough because n is at most 1024 here, far below kSize.
    if (kSize - used_ < n) TRY(flush());
    std::memset(buf_.get() + used_, 0, n);
    used_ += n;
    return {};
  }

  Result<void> flush() {
    TRY(gz_.write(buf_.get(), used_));
    used_ = 0;
    return {};
  }

  GzipWriter gz_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

}  // namespace

Result<void> write_deterministic_tar_gz(int dir_fd, const std::string& out,
                                        std::vector<std::string> names, int64_t mtime) {
  // Sorting makes the archive independent of the order in which the names were listed.
  std::sort(names.begin(), names.end());
  std::string tmp = out + ".tmp";
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("open", tmp, errno);
  UniqueFd file(fd);
  auto fail = [&](Error e) -> Error {
    (void)file.close(tmp);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return e;
  };
  {
    TarGzStream stream(file.get(), tmp);
    for (const std::string& name : names) {
      if (name.empty()) continue;
      auto added = stream.add(dir_fd, name, mtime);
      if (!added) return fail(wrap(added.error(), "{}", name));
    }
    auto done = stream.finish();
    if (!done) return fail(done.error());
  }
  // A write error may surface only at close, so the result is checked before the rename replaces
  // the old file.
  auto closed = file.close(tmp);
  if (!closed) return fail(closed.error());
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, out.c_str()) != 0) {
    // Saved first, because unlinkat may overwrite errno.
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return os_error("rename", tmp + " " + out, err);
  }
  return {};
}

}  // namespace yot::archive
