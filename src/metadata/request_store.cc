// The request store: per-request files, the request lock and yot.vars.
#include "metadata/request_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/fs.h"
#include "base/lines.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "store/atomic_fs.h"

namespace yot {
namespace {

// What the entry of this name in a request directory is, for messages;
// empty for any other name.
std::string_view request_entry_kind(std::string_view name) {
  if (name == "out") return "out link";
  if (name == "stamp") return "stamp file";
  if (name == "buildinfo") return "buildinfo file";
  if (name == "buildinfo-deep") return "buildinfo-deep file";
  if (name == "lock") return "lock file";
  if (name == "log") return "log file";
  if (name == "out.stage") return "staging directory";
  if (name == "out.scratch") return "scratch directory";
  return {};
}

// Whether `dir` is a request directory: one holding a lock file, which is
// never removed.
bool is_request_dir(const std::string& dir) {
  struct stat st;
  return ::lstat(path::join(dir, "lock").c_str(), &st) == 0;
}

// Whether `path`, where this request keeps a directory of its own, is a
// real directory that is another request's directory: labels nest (the
// request directory of //p/a:out is the `out` path of //p:a), and such a
// directory must be neither removed nor used.
bool other_request_dir_at(const std::string& path) {
  return is_real_dir(path) && is_request_dir(path);
}

}  // namespace

std::optional<Request> RequestStore::request_owning(const std::string& path) const {
  const std::string variants = path::join(build_dir_, "v");
  auto rel = path::rel(variants, path);
  if (!rel || rel->starts_with("..")) return std::nullopt;
  // The first directory on the way down whose "out" is a link: a package
  // may itself be named "out".
  for (size_t pos = rel->find("/out/"); pos != std::string::npos;
       pos = rel->find("/out/", pos + 1)) {
    std::string dir = path::join(variants, rel->substr(0, pos));
    struct stat st;
    if (::lstat(path::join(dir, "out").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto text = read_file(path::join(dir, "buildinfo"));
    if (!text) return std::nullopt;
    auto info = yot::read_build_info(*text, BuildInfoPart::kForwardedTargetsOnly);
    if (!info) return std::nullopt;
    return info->request;
  }
  return std::nullopt;
}

std::string RequestStore::target_at(const Request& near, const std::string& dir) const {
  if (auto text = read_file(path::join(dir, "buildinfo"))) {
    if (auto info = yot::read_build_info(*text)) return info->request.target.str();
  }
  // Without a record, the path says it: [@repo/...]pkg/.../name.
  std::string variant_dir = path::join({build_dir_, "v", near.variant.str()});
  Target t;
  std::string rel = path::rel(variant_dir, dir).value_or(dir);
  std::vector<std::string_view> parts;
  for (std::string_view r = rel;;) {
    size_t slash = r.find('/');
    parts.push_back(r.substr(0, slash));
    if (slash == std::string_view::npos) break;
    r.remove_prefix(slash + 1);
  }
  size_t i = 0;
  for (; i + 1 < parts.size() && parts[i].starts_with('@'); ++i) {
    if (!t.repo.empty()) t.repo += '/';
    t.repo.append(parts[i].substr(1));
  }
  for (; i + 1 < parts.size(); ++i) {
    if (!t.pkg.empty()) t.pkg += '/';
    t.pkg.append(parts[i]);
  }
  t.name = std::string(parts.back());
  return t.str();
}

Result<bool> RequestStore::check_dir(const Request& req) const {
  std::string_view build_dir = build_dir_;
  // Variant values come from the environment and from -c overrides; the
  // variant directory must be one element below <build>/v like any other.
  const std::string& vstr = req.variant.str();
  if (vstr == "." || vstr == ".." || vstr.find('/') != std::string::npos ||
      vstr.find('\0') != std::string::npos) {
    return make_error("invalid variant {}: its values must not form a path", quote(vstr));
  }
  std::string variant_dir = path::join({build_dir, "v", vstr});
  std::string dir = req.target_dir(build_dir);
  // The label parsers refuse ".." elements, but a Target can be built by
  // hand; a directory outside the variant directory is never ours to write.
  auto rel = path::rel(variant_dir, dir);
  if (!rel || *rel == "." || !path::is_local(*rel)) {
    return make_error("request directory {} is not below {}", dir, variant_dir);
  }
  std::string cur = variant_dir;
  size_t pos = 0;
  while (pos <= rel->size()) {
    size_t slash = rel->find('/', pos);
    if (slash == std::string::npos) slash = rel->size();
    cur += '/';
    cur.append(*rel, pos, slash - pos);
    pos = slash + 1;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;  // this and everything below will be created
      return os_error("lstat", cur, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      // Labels nest: the directory of //a/b:lock is the lock file of //a:b.
      std::string parent = path::dir(cur);
      std::string_view kind = request_entry_kind(path::base(cur));
      if (!kind.empty() && is_request_dir(parent)) {
        return make_error("request directory {} is the {} of {}", dir, kind,
                          target_at(req, parent));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      return make_error("request directory {} passes through a symbolic link: {}", dir, cur);
    }
    if (!S_ISDIR(st.st_mode)) {
      return make_error("request directory {} passes through a non-directory: {}", dir, cur);
    }
  }
  return true;
}

Result<void> RequestStore::make_dir(const Request& req) const {
  // Most writes go to a request directory that exists already.
  TRY_ASSIGN(bool exists, check_dir(req));
  if (exists) return {};
  return make_dirs(req.target_dir(build_dir_));
}

namespace {

// Publishes `text` at `path` unless the file there holds exactly these bytes.
Result<void> write_if_changed(const std::string& path, std::string_view text) {
  if (auto current = read_file(path); current && *current == text) return {};
  return atomic_write(path, text);
}

}  // namespace

Result<std::string> RequestStore::read_stamp(const Request& req) const {
  TRY_ASSIGN(std::string text, read_file(req.stamp_file(build_dir_)));
  return std::string(trim(text));
}

Result<void> RequestStore::write_stamp(const Request& req, std::string_view stamp) const {
  TRY(make_dir(req));
  std::string text;
  text.reserve(stamp.size() + 1);
  text.append(stamp);
  text.push_back('\n');
  return write_if_changed(req.stamp_file(build_dir_), text);
}

Result<BuildInfo> RequestStore::read_build_info(const Request& req, BuildInfoPart part) const {
  TRY_ASSIGN(std::string text, read_file(req.build_info_file(build_dir_)));
  return yot::read_build_info(text, part);
}

Result<void> RequestStore::write_build_info(const Request& req, const BuildInfo& info) const {
  TRY(make_dir(req));
  std::string text;
  yot::write_build_info(text, info);
  return write_if_changed(req.build_info_file(build_dir_), text);
}

Result<DeepBuildInfo> RequestStore::read_deep_info(const Request& req) const {
  TRY_ASSIGN(std::string text, read_file(req.deep_info_file(build_dir_)));
  DeepBuildInfo deep;
  TRY(read_deep_build_info(text, &deep));
  return deep;
}

Result<void> RequestStore::write_deep_info(const Request& req, const DeepBuildInfo& deep) const {
  TRY(make_dir(req));
  std::string text;
  write_deep_build_info(text, deep);
  return write_if_changed(req.deep_info_file(build_dir_), text);
}

RecipeLog::~RecipeLog() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

size_t RecipeLog::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

Result<RecipeLog> RecipeLog::checked(UniqueFd fd, std::string tmp, std::string dest) {
  if (::pwrite(fd.get(), "\n", 1, 0) == 1) {
    if (::ftruncate(fd.get(), 0) != 0) return os_error("truncate", tmp, errno);
    return RecipeLog(std::move(fd), std::move(tmp), std::move(dest));
  }
  Error why = wrap(os_error("write", tmp, errno), "log not written");
  UniqueFd memory(::memfd_create("recipe output", MFD_CLOEXEC));
  if (!memory.valid()) return os_error("memfd_create", "recipe output", errno);
  if (!tmp.empty()) ::unlink(tmp.c_str());
  RecipeLog log(std::move(memory), "", std::move(dest));
  log.unwritable_ = std::move(why);
  return log;
}

Result<void> RecipeLog::keep() {
  if (unwritable_) return *unwritable_;
  if (tmp_.empty()) return {};
  std::string tmp = std::exchange(tmp_, "");
  if (size() == 0) {
    ::unlink(tmp.c_str());
    if (::unlink(dest_.c_str()) != 0 && errno != ENOENT) return os_error("remove", dest_, errno);
    return {};
  }
  if (::rename(tmp.c_str(), dest_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename", tmp, err);
  }
  kept_ = true;
  return {};
}

Result<RecipeLog> RequestStore::start_log(const Request& req) const {
  TRY(make_dir(req));
  std::string dest = req.log_file(build_dir_);
  clean_tmp_files(dest);
  std::string tmp = dest + ".tmp." + tmp_suffix();
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("open", tmp, errno);
  return RecipeLog::checked(UniqueFd(fd), std::move(tmp), std::move(dest));
}

RequestLock& RequestLock::operator=(RequestLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void RequestLock::release() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<RequestLock> RequestStore::lock(const Request& req,
                                       const std::function<Result<void>()>& before_wait) const {
  TRY(make_dir(req));
  std::string path = req.lock_file(build_dir_);
  // flock needs no write access: an existing lock file is opened for
  // reading, so taking the lock of a built request writes nothing.
  auto open_lock = [&](int flags) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_lock(O_RDONLY);
  const bool created = fd < 0 && errno == ENOENT;
  if (created) fd = open_lock(O_RDONLY | O_CREAT);
  if (fd < 0) return os_error("open", path, errno);
  RequestLock lock(fd);  // closes the file if the lock cannot be taken
  // Labels nest: the lock file of //a:b is where //a/b:lock keeps its
  // files. A directory opens and locks like a file, so it is looked for;
  // the other fixed files only on a first build here, as a request that
  // was built here before owns them.
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error("stat", path, errno);
  for (const std::string& own : {path, req.stamp_file(build_dir_), req.build_info_file(build_dir_),
                                 req.deep_info_file(build_dir_), req.log_file(build_dir_)}) {
    bool taken = own == path ? S_ISDIR(st.st_mode) : created && is_real_dir(own);
    if (taken && is_request_dir(own)) {
      return make_error("{} {} is the request directory of {}", request_entry_kind(path::base(own)),
                        own, target_at(req, own));
    }
  }
  int busy;
  while ((busy = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (busy == 0) return lock;
  if (errno != EWOULDBLOCK) return os_error("flock", path, errno);
  if (before_wait) TRY(before_wait());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_error("flock", path, errno);
  }
  return lock;
}

Result<void> RequestStore::fresh_run_dirs(const Request& req) const {
  TRY(make_dir(req));
  for (const std::string& dir : {req.stage_dir(build_dir_), req.scratch_dir(build_dir_)}) {
    if (other_request_dir_at(dir)) {
      return make_error("{} {} is the request directory of {}", request_entry_kind(path::base(dir)),
                        dir, target_at(req, dir));
    }
    TRY(remove_all(dir));
    TRY(make_dirs(dir));
  }
  return {};
}

Result<std::map<std::string, std::string>> read_vars_file(std::string_view dir) {
  std::string file = path::join(dir, kVarsFileName);
  TRY_ASSIGN(std::string text, read_file(file));
  std::map<std::string, std::string> vars;
  TRY(for_each_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    vars.insert_or_assign(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  }));
  return vars;
}

Result<std::string> read_var(std::string_view dir, std::string_view name) {
  TRY_ASSIGN(auto vars, read_vars_file(dir));
  auto it = vars.find(std::string(name));
  if (it == vars.end()) return std::string();
  return std::move(it->second);
}

Result<std::map<std::string, std::string>> RequestStore::read_vars(const Request& req) const {
  return read_vars_file(out_dir(req));
}

Result<std::string> RequestStore::read_var(const Request& req, std::string_view name) const {
  return yot::read_var(out_dir(req), name);
}

bool RequestStore::out_is_other_request_dir(const Request& req) const {
  // Our `out` is only ever a link, and a real directory there is normally
  // debris (a recipe that made its $YOT_OUT_FINAL) that may be replaced,
  // unless it is another request's directory (known by its lock file,
  // which is never removed).
  return other_request_dir_at(out_dir(req));
}

void RequestStore::invalidate(const Request& req) const {
  if (!forget_records_of(req)) return;
  if (!out_is_other_request_dir(req)) atomic_remove(out_dir(req));
}

void RequestStore::forget_records(const Request& req) const { forget_records_of(req); }

bool RequestStore::forget_records_of(const Request& req) const {
  // A request directory that passes through a link (into the immutable tree
  // cache, say) is not ours: nothing is removed through it. One that does
  // not exist holds nothing to remove.
  Result<bool> exists = check_dir(req);
  if (!exists || !*exists) return false;
  ::unlink(req.stamp_file(build_dir_).c_str());
  ::unlink(req.build_info_file(build_dir_).c_str());
  ::unlink(req.deep_info_file(build_dir_).c_str());
  return true;
}

std::string RequestStore::read_var_recursive(const Request& req, std::string_view name,
                                             std::vector<Request>* reached) const {
  std::set<std::string, std::less<>> visited;
  std::set<std::string, std::less<>> taken;
  std::string result;
  // Depth first with an explicit stack (dependency chains can be long and
  // engine threads have small stacks). Marking a request when it is popped,
  // with its dependencies pushed in reverse, visits exactly in the order of
  // the recursive walk: a request's own words, then its first dependency's
  // whole subtree, then the second's.
  std::vector<Request> stack{req};
  while (!stack.empty()) {
    Request cur = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(cur.key()).second) continue;
    if (reached != nullptr && visited.size() > 1) reached->push_back(cur);

    auto value = yot::read_var(cur.out_dir(build_dir_), name);
    if (value) {
      for (std::string& word : split_fields(*value)) {
        if (taken.contains(word)) continue;
        if (!result.empty()) result.push_back(' ');
        result.append(word);
        taken.insert(std::move(word));
      }
    }

    auto info = read_build_info(cur);
    if (!info) continue;
    for (auto it = info->targets.rbegin(); it != info->targets.rend(); ++it) {
      stack.push_back(std::move(it->request));
    }
  }
  return result;
}

std::vector<Request> RequestStore::recorded_closure(const std::vector<Request>& roots) const {
  // Depth first with an explicit stack, as in read_var_recursive; a request
  // is listed when its last dependency is done.
  struct Frame {
    Request req;
    std::vector<TargetDep> deps;
    size_t next = 0;
  };
  std::set<std::string, std::less<>> visited;
  std::vector<Request> out;
  std::vector<Frame> stack;
  auto enter = [&](const Request& r) {
    if (!visited.insert(r.key()).second) return;
    Frame f{r, {}, 0};
    if (auto info = read_build_info(r)) f.deps = std::move(info->targets);
    stack.push_back(std::move(f));
  };
  for (const Request& root : roots) {
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.deps.size()) {
        Request dep = top.deps[top.next++].request;  // `top` moves on enter
        enter(dep);
        continue;
      }
      out.push_back(std::move(top.req));
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace yot
