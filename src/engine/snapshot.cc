#include "engine/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "archive/gzip_writer.h"
#include "archive/tar_writer.h"
#include "archive/unarchive.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"
#include "base/walk.h"
#include "engine/engine_parts.h"
#include "engine/remote_cache.h"
#include "metadata/build_info.h"
#include "metadata/trace_key.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {
namespace {

constexpr std::string_view kStateFiles[] = {"buildinfo", "buildinfo-deep", "stamp"};

// Appends one USTAR entry; a name longer than the header holds gets a
// POSIX extended header carrying its path.
Result<void> add_entry(std::string& tar, std::string_view name, std::string_view content) {
  char block[512];
  auto plain = archive::format_ustar_header(block, name, '0', 0644, content.size(), 0, "");
  if (!plain) {
    std::string record = fmt::format(" path={}\n", name);
    // The record's length counts its own digits.
    size_t len = record.size() + 1;
    while (std::to_string(len).size() + record.size() != len) ++len;
    std::string pax = std::to_string(len) + record;
    TRY(archive::format_ustar_header(block, "PaxHeader", 'x', 0644, pax.size(), 0, ""));
    tar.append(block, sizeof block);
    tar.append(pax);
    tar.append((512 - pax.size() % 512) % 512, '\0');
    std::string short_name(name.substr(name.size() > 99 ? name.size() - 99 : 0));
    TRY(archive::format_ustar_header(block, short_name, '0', 0644, content.size(), 0, ""));
  }
  tar.append(block, sizeof block);
  tar.append(content);
  tar.append((512 - content.size() % 512) % 512, '\0');
  return {};
}

// Whether the file below `base_dir` at `rel` would be reached through a
// symbolic link.
bool runs_through_link(const std::string& base_dir, std::string_view rel) {
  std::string dir = base_dir;
  std::vector<std::string_view> parts = path::split(rel);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir = path::join(dir, parts[i]);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;  // created fresh below
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// Everything written to the anonymous file `fd` (once named `name`).
Result<std::string> read_back(int fd, const std::string& name) {
  std::string out;
  char buf[65536];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("read", name, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

bool is_state_file(std::string_view rel) {
  if (!rel.starts_with("v/")) return false;
  std::string_view last = rel.substr(rel.rfind('/') + 1);
  for (std::string_view name : kStateFiles) {
    if (last == name) return true;
  }
  return false;
}

// Restores one request's state files (`files`, names relative to both
// `tree` and `base_dir`, in writing order) into `base_dir`: all of them, or
// none when the request records any state there already. What a build
// recorded here is newer than any snapshot, and a snapshot's stamp beside
// a newer build info (or the reverse) would vouch for an output that
// neither describes. A file that appears meanwhile (a build of this
// request committing) wins, and what was restored of the request is taken
// back. Returns how many files were written.
// Portable paths in the files are written below `local_root`, when given.
Result<int> restore_request_state(const std::string& tree, const std::string& base_dir,
                                  const std::string& dir, const std::vector<std::string>& files,
                                  std::string_view local_root) {
  for (std::string_view name : kStateFiles) {
    if (path_exists(path::join({base_dir, dir, std::string(name)}))) return 0;
  }
  std::vector<std::string> written;
  auto take_back = [&] {
    for (const std::string& w : written) (void)::unlink(w.c_str());
  };
  for (const std::string& rel : files) {
    auto content = read_file(path::join(tree, rel));
    if (!content) {
      take_back();
      return content.error();
    }
    if (!local_root.empty() && !rel.ends_with("/stamp")) {
      *content = replace_path_prefix(*content, kPortableRoot, local_root);
    }
    std::string dest = path::join(base_dir, rel);
    auto created = atomic_create(dest, *content);
    if (!created || !*created) {
      take_back();
      if (!created) return created.error();
      return 0;
    }
    written.push_back(std::move(dest));
  }
  return static_cast<int>(written.size());
}

// A directory in $TMPDIR for one restore, removed with everything in it
// when the object goes away.
class ScratchDir {
 public:
  static Result<ScratchDir> create() {
    std::string dir = temp_template("snapshot");
    if (::mkdtemp(dir.data()) == nullptr) return os_error("mkdtemp", dir, errno);
    return ScratchDir(std::move(dir));
  }
  ScratchDir(ScratchDir&& other) noexcept : dir_(std::exchange(other.dir_, std::string())) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (!dir_.empty()) (void)remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  explicit ScratchDir(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

std::string snapshot_file(const Engine& engine, std::string_view key) {
  return path::join(
      {engine.layout().base_dir, "store", "snapshot", engine.variant().str(), std::string(key)});
}

// The candidate keys, with the messages of the push and the pull.
Result<std::vector<std::string>> candidate_keys(const Engine& engine) {
  const std::string& command = engine.config().cache_snapshot_key;
  if (command.empty()) return Error("cache_snapshot_key not configured in .yot.config");
  auto keys = eval_snapshot_keys(engine.layout().root, command);
  if (!keys) return wrap(keys.error(), "cache_snapshot_key");
  if (keys->empty()) return Error("cache_snapshot_key produced no keys");
  for (const std::string& key : *keys) TRY(check_snapshot_key(key));
  return keys;
}

}  // namespace

Result<std::vector<std::string>> eval_snapshot_keys(const std::string& root,
                                                    const std::string& command) {
  std::string tmpl = temp_template("keys");
  UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!out.valid()) return os_error("create", tmpl, errno);
  ::unlink(tmpl.c_str());
  SpawnOptions opts;
  opts.argv = {"sh", "-c", command};
  opts.env = current_environment();
  opts.dir = root;
  opts.std_in = StdStream::null();
  opts.std_out = StdStream::fd(out.get());
  opts.std_err = StdStream::null();
  TRY_ASSIGN(pid_t pid, spawn_process(opts));
  TRY_ASSIGN(ExitStatus status, wait_process(pid));
  if (!status.success()) return Error(status.describe());
  TRY_ASSIGN(std::string text, read_back(out.get(), tmpl));
  std::vector<std::string> keys;
  std::string_view rest = text;
  while (!rest.empty()) {
    CutResult line = cut(rest, '\n');
    std::string key(trim(line.before));
    if (!key.empty()) keys.push_back(std::move(key));
    rest = line.found ? line.after : std::string_view();
  }
  return keys;
}

Result<void> check_snapshot_key(std::string_view key) {
  bool bad = key.find('\0') != std::string_view::npos ||
             key.find_first_of("\r\n") != std::string_view::npos;
  // Every element a plain name: no empty one (a leading, doubled or
  // trailing "/"), no "." or "..".
  for (std::string_view rest = key; !bad;) {
    CutResult part = cut(rest, '/');
    bad = part.before.empty() || part.before == "." || part.before == "..";
    if (!part.found) break;
    rest = part.after;
  }
  if (bad) return make_error("invalid snapshot key {}", quote(key));
  return {};
}

Result<std::string> build_snapshot_archive(const std::vector<Request>& requests,
                                           const std::string& base_dir,
                                           std::string_view portable_root) {
  std::string tar;
  for (const Request& req : requests) {
    std::string dir = req.target_dir(base_dir);
    for (std::string_view name : kStateFiles) {
      std::string file = path::join(dir, name);
      auto content = read_file(file);
      if (!content) continue;
      if (!portable_root.empty() && name != "stamp") {
        *content = replace_path_prefix(*content, portable_root, kPortableRoot);
      }
      std::string rel = file.substr(base_dir.size() + 1);
      TRY(add_entry(tar, rel, *content));
    }
  }
  tar.append(1024, '\0');
  // Compressed into an anonymous file, then read back: the writer works on
  // a descriptor.
  std::string tmpl = temp_template("snapshot");
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return os_error("create", tmpl, errno);
  ::unlink(tmpl.c_str());
  {
    archive::GzipWriter gz(fd.get(), "snapshot");
    TRY(gz.write(tar.data(), tar.size()));
    TRY(gz.finish());
  }
  return read_back(fd.get(), tmpl);
}

Extracted extract_snapshot(const std::string& archive_path, const std::string& base_dir,
                           const SnapshotLimits& limits, std::string_view local_root) {
  Extracted out;
  auto too_large = [&](Error cause) {
    out.error = std::move(cause);
    out.too_large = true;
    return out;
  };
  {
    UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    char magic[2] = {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      out.error = os_error("open", archive_path, errno);
      return out;
    }
    if (static_cast<uint64_t>(st.st_size) > limits.archive_bytes) {
      return too_large(make_error("snapshot larger than {} bytes", limits.archive_bytes));
    }
    if (::pread(fd.get(), magic, sizeof magic, 0) != 2 || magic[0] != '\x1f' ||
        magic[1] != '\x8b') {
      out.error = Error("gzip: invalid header");
      return out;
    }
  }
  // Unpacked below a scratch directory first, by the extractor that keeps
  // every entry inside it and within the bounds; only request-state files
  // then move to their places.
  auto scratch = ScratchDir::create();
  if (!scratch) {
    out.error = scratch.error();
    return out;
  }
  std::string tree = path::join(scratch->dir(), "tree");
  auto unpacked = archive::unarchive(
      archive_path, tree, 0,
      {.file_bytes = limits.state_file_bytes, .total_bytes = limits.unpacked_bytes});
  if (!unpacked && unpacked.error().code() == ErrorCode::kTooLarge) {
    return too_large(unpacked.error());
  }
  std::vector<std::string> names;
  (void)walk_sorted(tree, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == EntryKind::kFile) names.emplace_back(e.rel);
    return WalkAction::kContinue;
  });
  // The state files by request directory, each in the order they are
  // written: the stamp, which vouches for the others, last.
  std::map<std::string, std::vector<std::string>> by_request;
  for (const std::string& rel : names) {
    if (!is_state_file(rel) || runs_through_link(base_dir, rel)) continue;
    struct stat st;
    if (::lstat(path::join(tree, rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    by_request[path::dir(rel)].push_back(rel);
  }
  for (auto& [dir, files] : by_request) {
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return a.ends_with("/stamp") < b.ends_with("/stamp") ||
             (a.ends_with("/stamp") == b.ends_with("/stamp") && a < b);
    });
    auto restored = restore_request_state(tree, base_dir, dir, files, local_root);
    if (!restored) {
      out.error = restored.error();
      return out;
    }
    out.files += *restored;
  }
  if (!unpacked) out.error = unpacked.error();
  return out;
}

SnapshotResult pull_snapshot_keys(Engine& engine, const std::vector<std::string>& keys,
                                  const SnapshotLimits& limits) {
  SnapshotResult result;
  auto restore = [&](std::string_view source, const std::string& key,
                     const std::string& file) -> Extracted {
    Extracted x = extract_snapshot(file, engine.layout().base_dir, limits, engine.portable_root());
    result.source = source;
    result.key = short_hash(key);
    result.files = x.files;
    result.error = x.error;
    return x;
  };
  for (const std::string& key : keys) {
    std::string file = snapshot_file(engine, key);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), R_OK) == 0) {
      restore("local store", key, file);
      return result;
    }
  }
  RemoteCache* remote = engine.remote();
  if (remote == nullptr || remote->disabled()) return result;
  // Streamed to a scratch file, never held in memory.
  auto scratch = ScratchDir::create();
  if (!scratch) return result;
  std::string file = path::join(scratch->dir(), "archive");
  for (const std::string& key : keys) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return result;
    if (!remote->pull_snapshot(engine.variant().str(), key, fd.get())) continue;
    if (!fd.close(file)) return result;
    Extracted x = restore("remote", key, file);
    if (x.too_large) {
      remote->disable(wrap(*x.error, "snapshot {}", quote(key)));
      // Refused whole: a miss, not a restore.
      result = SnapshotResult{};
    }
    return result;
  }
  return result;
}

Result<SnapshotPushResult> snapshot_push_requests(Engine& engine,
                                                  const std::vector<Request>& requests) {
  TRY_ASSIGN(std::vector<std::string> keys, candidate_keys(engine));
  const std::string& key = keys.front();
  auto archive = build_snapshot_archive(requests, engine.layout().base_dir, engine.portable_root());
  if (!archive) return wrap(archive.error(), "build snapshot");
  std::string file = snapshot_file(engine, key);
  if (auto made = make_dirs(path::dir(file)); !made) {
    return wrap(made.error(), "create snapshot dir");
  }
  if (auto w = atomic_write(file, *archive); !w) return wrap(w.error(), "write snapshot");
  SnapshotPushResult result{archive->size(), key, false, std::nullopt};
  if (!engine.config().cache_url.empty()) {
    // The failure is in the result; the client says nothing of its own.
    std::unique_ptr<RemoteCache> remote = engine.new_remote_client(/*quiet=*/true);
    if (auto pushed = remote->push_snapshot(engine.variant().str(), key, *archive)) {
      result.remote_pushed = true;
    } else {
      result.remote_error = pushed.error();
    }
  }
  return result;
}

Result<SnapshotResult> snapshot_pull(Engine& engine) {
  TRY_ASSIGN(std::vector<std::string> keys, candidate_keys(engine));
  return pull_snapshot_keys(engine, keys);
}

void Engine::ensure_snapshot_restored() {
  EngineParts& p = *parts_;
  // Held for the whole attempt: requests that miss their state meanwhile
  // wait for it and then read what it restored.
  MutexLock lock(p.snapshot_mu);
  if (p.snapshot_attempted) return;
  p.snapshot_attempted = true;
  SnapshotEvent event;
  const std::string& command = p.config.cache_snapshot_key;
  if (command.empty()) {
    event.skipped = true;
    event.reason = "cache_snapshot_key not configured";
  } else if (auto keys = eval_snapshot_keys(layout_.root, command); !keys) {
    event.skipped = true;
    event.reason = "cache_snapshot_key command failed";
    event.error = keys.error();
  } else if (keys->empty()) {
    event.skipped = true;
    event.reason = "cache_snapshot_key produced no keys";
  } else {
    std::optional<Error> bad_key;
    for (const std::string& key : *keys) {
      if (auto ok = check_snapshot_key(key); !ok && !bad_key) bad_key = ok.error();
    }
    if (bad_key) {
      event.skipped = true;
      event.reason = "cache_snapshot_key produced an invalid key";
      event.error = std::move(bad_key);
    } else {
      SnapshotResult result = pull_snapshot_keys(*this, *keys);
      if (result.source.empty()) event.reason = "no snapshot at any candidate key";
      event.error = result.error;
      event.result = std::move(result);
    }
  }
  if (p.hooks.on_snapshot) p.hooks.on_snapshot(event);
}

}  // namespace yot
