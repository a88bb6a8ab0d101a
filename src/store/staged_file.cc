#include "store/staged_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {
namespace {

// Reads up to `size` bytes, stopping early at the end of the file or once
// `stop_at` bytes have arrived.
Result<size_t> read_full(int fd, char* buf, size_t size, const std::string& name,
                         size_t stop_at = SIZE_MAX) {
  size_t got = 0;
  while (got < size && got < stop_at) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", name, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The permission bits of a newly created file (0666 less the file-creation
// mask), which a moved blob gets like a written one. The mask is read from
// the process status: setting it to read it back would race with threads
// creating files.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          mask = static_cast<mode_t>(m);
          break;
        }
      }
      std::fclose(f);
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// A read lease on an open file, held from construction to destruction (see
// the header: it proves that nobody has the file open for writing, and
// that nobody opened it so meanwhile). A writer that opens the file while
// the lease is held breaks it, which signals SIGIO to this process: its
// default action would end the process, so the first lease makes it
// ignored.
class ReadLease {
 public:
  enum class State { kHeld, kWriterElsewhere, kUnavailable };

  explicit ReadLease(int fd) : fd_(fd) {
    static std::once_flag sigio_once;
    std::call_once(sigio_once, [] {
      struct sigaction old {};
      if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)::sigaction(SIGIO, &ignore, nullptr);
      }
    });
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      state_ = State::kHeld;
    } else {
      // Another owner or a file system without leases: nothing is known.
      state_ = errno == EAGAIN ? State::kWriterElsewhere : State::kUnavailable;
    }
  }
  ~ReadLease() {
    if (state_ == State::kHeld) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  State state() const { return state_; }
  // Held since construction and never broken: a break in progress reads
  // as F_UNLCK, as does a lease the kernel took back after its time ran
  // out.
  bool unbroken() const { return state_ == State::kHeld && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }

 private:
  int fd_;
  State state_ = State::kUnavailable;
};

// Whether an existing blob may stand for content of `size` bytes. A repair
// trusts nothing and rewrites it; otherwise a blob of another size was
// changed in place through a hard link of a tree and is replaced, which
// costs one status query.
bool keep_existing_blob(const std::string& blob, uint64_t size, bool repair) {
  struct stat st;
  if (::stat(blob.c_str(), &st) != 0) return false;
  return !repair && static_cast<uint64_t>(st.st_size) == size;
}

// Whether the file is as it was when it was first looked at: one link, the
// same size and modification time.
bool unchanged(int fd, const struct stat& before) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && now.st_nlink == 1 && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Makes the staged file (open as `fd`, leased, hashed) the blob: renamed
// to a private name beside the blob first, then, when the lease is still
// unbroken and the file unchanged, given a blob's mode and renamed over
// the blob. False, with the file dropped from wherever it was, when it may
// have been written meanwhile: the caller then copies from `fd`.
Result<bool> move_to_blob(int fd, const std::string& file, const std::string& blob, bool exec,
                          const ReadLease& lease, const struct stat& before) {
  TRY(make_dirs(path::dir(blob)));
  const std::string tmp = blob + ".tmp." + tmp_suffix();
  // A failure here (another file system, the file gone) leaves the copy.
  if (::rename(file.c_str(), tmp.c_str()) != 0) return false;
  if (!lease.unbroken() || !unchanged(fd, before)) {
    // A writer reaches (or will once the lease is given back) only this
    // name, which nothing uses.
    ::unlink(tmp.c_str());
    return false;
  }
  if (::fchmod(fd, exec ? 0755 : new_file_mode()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("chmod", tmp, err);
  }
  if (::rename(tmp.c_str(), blob.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename", tmp, err);
  }
  return true;
}

// Copies the file from its start into a new blob while hashing it, so what
// is hashed is what is written whatever happens to the file meanwhile; an
// existing blob that may stand for the content is kept.
Result<void> copy_to_blob(const Cas& cas, int fd, const std::string& file, bool repair, char* buf,
                          StagedFile& out) {
  TRY_ASSIGN(AtomicFileWriter copy, AtomicFileWriter::create(path::join(cas.blob_dir(), "new")));
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error("seek", file, errno);
  Hasher h;
  uint64_t size = 0;
  for (;;) {
    TRY_ASSIGN(size_t n, read_full(fd, buf, kStagedFileBuffer, file));
    if (n == 0) break;
    h.update(buf, n);
    TRY(copy.write(std::string_view(buf, n)));
    size += n;
  }
  out.hash = h.hex_final();
  std::string blob = cas.blob_path(out.hash);
  if (keep_existing_blob(blob, size, repair)) return {};  // the copy goes with `copy`
  TRY(make_dirs(path::dir(blob)));
  copy.set_dest(blob);
  return copy.commit();
}

}  // namespace

std::string_view kind_of_special(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

Error refused_entry(std::string_view rel, std::string_view what) {
  return Error(fmt::format("output file {} is {}: an output holds only regular files and "
                           "symbolic links to them",
                           quote(rel), what),
               ErrorCode::kInvalid);
}

Result<StagedFile> store_staged_file(const Cas& cas, const std::string& file, std::string_view rel,
                                     bool is_link, bool move, bool repair, char* buf) {
  StagedFile out;
  struct stat st;
  if (is_link) {
    if (::stat(file.c_str(), &st) != 0) return os_error("stat", file, errno);
    if (!S_ISREG(st.st_mode)) {
      return refused_entry(rel, fmt::format("a symbolic link to {}", kind_of_special(st.st_mode)));
    }
    // The link's own mode (all bits set) makes the entry executable. What
    // it leads to is never moved: it may be a source, or another output.
    out.executable = true;
    move = false;
  }
  // O_NONBLOCK: an entry swapped for a FIFO since it was looked at must not
  // hang the commit; it is refused below.
  UniqueFd owned(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (is_link ? 0 : O_NOFOLLOW)));
  if (!owned.valid()) return os_error("open", file, errno);
  const int fd = owned.get();
  if (::fstat(fd, &st) != 0) return os_error("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return refused_entry(rel, kind_of_special(st.st_mode));
  std::optional<ReadLease> lease;
  if (!is_link) {
    out.executable = is_executable(st.st_mode);
    lease.emplace(fd);
    out.open_for_writing = lease->state() == ReadLease::State::kWriterElsewhere;
    move = move && lease->state() == ReadLease::State::kHeld && st.st_nlink == 1;
  }

  // A file that fits is read whole with one call: it is taken to end at
  // the size its status gave, which saves the read that would return 0.
  // Room for one byte more shows when it has grown since; then it is
  // stored as a large one.
  if (static_cast<uint64_t>(st.st_size) < kStagedFileBuffer) {
    size_t size = static_cast<size_t>(st.st_size);
    TRY_ASSIGN(size_t got, read_full(fd, buf, size + 1, file, size));
    if (got <= size) {
      std::string_view bytes(buf, got);
      out.hash = hash_bytes(bytes);
      std::string blob = cas.blob_path(out.hash);
      if (keep_existing_blob(blob, got, repair)) return out;
      if (move) {
        TRY_ASSIGN(out.moved, move_to_blob(fd, file, blob, out.executable, *lease, st));
        if (out.moved) return out;
      }
      TRY(atomic_write(blob, bytes));
      return out;
    }
    move = false;  // it grew while it was read: someone writes into it
  }

  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (move) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return os_error("seek", file, errno);
    Hasher h;
    for (;;) {
      TRY_ASSIGN(size_t n, read_full(fd, buf, kStagedFileBuffer, file));
      if (n == 0) break;
      h.update(buf, n);
    }
    out.hash = h.hex_final();
    std::string blob = cas.blob_path(out.hash);
    if (unchanged(fd, st)) {
      uint64_t size = static_cast<uint64_t>(st.st_size);
      if (keep_existing_blob(blob, size, repair)) return out;
      TRY_ASSIGN(out.moved, move_to_blob(fd, file, blob, out.executable, *lease, st));
      if (out.moved) return out;
    }
  }
  TRY(copy_to_blob(cas, fd, file, repair, buf, out));
  return out;
}

}  // namespace yot
