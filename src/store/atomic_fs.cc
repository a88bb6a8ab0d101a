#include "store/atomic_fs.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/spawn.h"
#include "base/walk.h"

namespace yot {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;

// A rename error names both paths, as the platform's link errors do:
// "rename /a/x.tmp.1.7 /a/x: permission denied".
Error rename_error(const std::string& from, const std::string& to, int err) {
  return os_error("rename", from + " " + to, err);
}

// Opens `path` for writing, created or truncated with mode 0666. When
// `make_parents` is set and the parent directory is missing, the parents are
// created and the open is tried once more: creating them lazily saves two
// system calls per file on the hot path, where the parent almost always
// exists already.
Result<int> create_file(const std::string& path, bool make_parents) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (!make_parents || attempt > 0 || (err != ENOENT && err != ENOTDIR)) {
      return os_error("open", path, err);
    }
    TRY(make_dirs(path::dir(path)));
  }
}

Result<void> copy_reader(const Reader& reader, int out, std::string_view out_name) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    TRY_ASSIGN(size_t n, reader(buf.get(), kCopyChunk));
    if (n == 0) return {};
    TRY(write_full(out, std::string_view(buf.get(), n), out_name));
  }
}

// Writes a new file at dest ".tmp." suffix with `fill(fd, tmp_name)` and
// renames it over dest. Any failure removes the temporary file. With
// `content_addressed`, a failed rename is success when dest exists by then.
template <typename Fill>
Result<void> publish_file(const std::string& dest, bool content_addressed, Fill&& fill) {
  TRY_ASSIGN(AtomicFileWriter writer, AtomicFileWriter::create(dest));
  TRY(fill(writer.fd(), writer.tmp_path()));
  Result<void> committed = writer.commit();
  if (!committed && content_addressed && path_exists(dest)) return {};
  return committed;
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::create(std::string dest) {
  std::string tmp = dest + ".tmp." + tmp_suffix();
  TRY_ASSIGN(int fd, create_file(tmp, true));
  return AtomicFileWriter(std::move(dest), std::move(tmp), fd);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : dest_(std::move(other.dest_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    discard();
    dest_ = std::move(other.dest_);
    tmp_ = std::move(other.tmp_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
  fd_ = -1;
}

Result<void> AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return make_error("write {}: already closed", tmp_);
  return write_full(fd_, bytes, tmp_);
}

Result<void> AtomicFileWriter::commit() {
  if (fd_ < 0) return make_error("commit {}: already closed", tmp_);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return os_error("close", tmp_, err);
  }
  if (::rename(tmp_.c_str(), dest_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return rename_error(tmp_, dest_, err);
  }
  return {};
}

Result<bool> AtomicFileWriter::commit_new() {
  if (fd_ < 0) return make_error("commit {}: already closed", tmp_);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return os_error("close", tmp_, err);
  }
  // link() never replaces its destination, where rename() would.
  int linked = ::link(tmp_.c_str(), dest_.c_str());
  int err = errno;
  ::unlink(tmp_.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return os_error("link", tmp_ + " " + dest_, err);
}

Reader fd_reader(int fd, std::string name) {
  return [fd, name = std::move(name)](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return os_error("read", name, errno);
    }
  };
}

Reader bytes_reader(std::string_view bytes) {
  return [bytes](char* buf, size_t size) mutable -> Result<size_t> {
    size_t n = std::min(size, bytes.size());
    std::copy_n(bytes.data(), n, buf);
    bytes.remove_prefix(n);
    return n;
  };
}

Result<void> atomic_write(const std::string& path, std::string_view bytes) {
  return publish_file(path, false,
                      [&](int fd, const std::string& tmp) { return write_full(fd, bytes, tmp); });
}

Result<void> atomic_write_from(const std::string& path, const Reader& reader) {
  return publish_file(path, false,
                      [&](int fd, const std::string& tmp) { return copy_reader(reader, fd, tmp); });
}

Result<bool> atomic_create(const std::string& path, std::string_view bytes) {
  if (path_exists(path)) return false;
  TRY_ASSIGN(AtomicFileWriter writer, AtomicFileWriter::create(path));
  TRY(write_full(writer.fd(), bytes, writer.tmp_path()));
  return writer.commit_new();
}

Result<void> place_file(const std::string& dest, const std::string& source) {
  if (path_exists(dest)) return {};
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error("open", source, errno);
  Result<void> r = publish_file(
      dest, true, [&](int fd, const std::string& tmp) { return copy_fd(in, source, fd, tmp); });
  ::close(in);
  return r;
}

Result<void> place_file_from(const std::string& dest, const Reader& reader) {
  if (path_exists(dest)) return {};
  return publish_file(dest, true,
                      [&](int fd, const std::string& tmp) { return copy_reader(reader, fd, tmp); });
}

Result<void> place_file_from_fd(const std::string& dest, int fd, std::string_view name) {
  if (path_exists(dest)) return {};
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error("seek", name, errno);
  return publish_file(dest, true,
                      [&](int out, const std::string& tmp) { return copy_fd(fd, name, out, tmp); });
}

Result<void> place_bytes(const std::string& dest, std::string_view bytes) {
  if (path_exists(dest)) return {};
  return publish_file(dest, true,
                      [&](int fd, const std::string& tmp) { return write_full(fd, bytes, tmp); });
}

Result<void> place_symlink(const std::string& link, const std::string& text) {
  TRY(make_dirs(path::dir(link)));
  if (is_real_dir(link)) (void)remove_all(link);  // a failure shows in the rename
  std::string tmp = link + ".lnk." + tmp_suffix();
  if (::symlink(text.c_str(), tmp.c_str()) != 0) {
    return os_error("symlink", text + " " + tmp, errno);
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return rename_error(tmp, link, err);
  }
  return {};
}

Result<std::string> place_dir(const std::string& dest, const std::string& source) {
  TRY(make_dirs(path::dir(dest)));
  if (!path_exists(dest)) {
    if (::rename(source.c_str(), dest.c_str()) == 0) return dest;
    int err = errno;
    (void)remove_all(source);
    if (path_exists(dest)) return dest;
    return rename_error(source, dest, err);
  }
  (void)remove_all(source);
  return dest;
}

void atomic_remove(const std::string& path) {
  std::string old = path + ".old." + tmp_suffix();
  if (::rename(path.c_str(), old.c_str()) == 0) (void)remove_all(old);
}

void clean_tmp_files(const std::string& path) {
  std::string dir = path::dir(path);
  std::string base = path::base(path);
  auto names = list_dir_sorted(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view n = name;
    if (!n.starts_with(base)) continue;
    n.remove_prefix(base.size());
    if (n.starts_with(".tmp.") || n.starts_with(".lnk.") || n.starts_with(".old.") ||
        n.starts_with(".scratch.")) {
      (void)remove_all(path::join(dir, name));
    }
  }
}

std::optional<pid_t> tmp_sibling_owner(std::string_view name) {
  // "<dest><marker><n>.<pid>", read from the end.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<pid_t> pid = parse_pid(name.substr(dot + 1));
  name.remove_suffix(name.size() - dot);
  dot = name.rfind('.');
  if (!pid || dot == std::string_view::npos) return std::nullopt;
  std::string_view counter = name.substr(dot + 1);
  if (counter.empty() || !std::all_of(counter.begin(), counter.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
      })) {
    return std::nullopt;
  }
  name.remove_suffix(counter.size());
  if (!name.ends_with(".tmp.") && !name.ends_with(".lnk.") && !name.ends_with(".old.")) {
    return std::nullopt;
  }
  return pid;
}

Result<void> copy_file(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error("open", source, errno);
  auto out = create_file(dest, false);
  if (!out) {
    ::close(in);
    return out.error();
  }
  Result<void> copied = copy_fd(in, source, *out, dest);
  ::close(in);
  if (!copied) {
    ::close(*out);
    ::unlink(dest.c_str());
    return copied.error();
  }
  if (::close(*out) != 0) return os_error("close", dest, errno);
  return {};
}

Result<void> copy_fd(int in, std::string_view in_name, int out, std::string_view out_name) {
  // copy_file_range copies inside the kernel (or shares extents); sendfile
  // still saves the trip through user space across file systems. Any error
  // of either drops to read and write, which either succeeds or reports the
  // error against the side it belongs to. Neither call moves data when it
  // fails, so the file offsets stay consistent for the fallback. A first
  // call that copies nothing may be an empty file or one whose size the
  // kernel does not know (procfs), so that also goes on with read.
  constexpr size_t kMax = size_t{1} << 30;
  bool copied_any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kMax, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0 && copied_any) return {};
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (!copied_any) {
    for (;;) {
      ssize_t n = ::sendfile(out, in, nullptr, kMax);
      if (n > 0) {
        copied_any = true;
        continue;
      }
      if (n == 0 && copied_any) return {};
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  return copy_reader(fd_reader(in, std::string(in_name)), out, out_name);
}

}  // namespace yot
