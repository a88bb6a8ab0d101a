// The request store: the files each request owns below the build directory
// (its stamp, its buildinfo and buildinfo-deep files, its lock and its out
// link) and the variables that a target publishes through a "yot.vars" file
// at the top of its output. Every layer reaches a request's records through
// one RequestStore; nothing else forms their paths.
//
// Writers format into memory and publish with one rename, so readers take
// no lock and always see a whole old or new file. Builds of one request
// are serialised across processes by an flock on its lock file.
//
// Package paths and name keys share one namespace on disk, so a request
// directory can coincide with another request's "out" link into the
// immutable tree cache (the directory of //a:out is the out link of //:a).
// Every writer therefore refuses a request directory that passes through a
// symbolic link or a non-directory below the variant directory.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "metadata/build_info.h"
#include "model/request.h"

namespace yot {

// The name of the variables file inside an output directory.
inline constexpr std::string_view kVarsFileName = "yot.vars";

// Reads `<dir>/yot.vars`: each line is split at its first ":" into name and
// value, both stripped of white space; lines without ":" are ignored and a
// later name wins. A line over the length limit is an error.
Result<std::map<std::string, std::string>> read_vars_file(std::string_view dir);
// The value of `name` in `<dir>/yot.vars`, empty when the file lacks it.
Result<std::string> read_var(std::string_view dir, std::string_view name);

// An exclusive flock held on a request's lock file. Movable; the lock is
// released exactly once, by release() or by the destructor, whichever comes
// first. Not for sharing between threads.
class RequestLock {
 public:
  RequestLock() = default;
  // Takes ownership of a descriptor that holds the lock.
  explicit RequestLock(int fd) : fd_(fd) {}
  RequestLock(RequestLock&& other) noexcept = default;
  RequestLock& operator=(RequestLock&& other) noexcept;
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;
  ~RequestLock() { release(); }

  // Unlocks and closes the lock file; later calls do nothing.
  void release();
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// The output of one recipe run, captured for the request's "log" file: the
// recipe writes into a temporary sibling of the log, and keep() publishes
// it with one rename when the run has ended, so the log always holds the
// whole output of one run, the last one. The file stays open and readable
// after keep(). A log destroyed without keep() removes its temporary file;
// one left by a killed process goes with the next run of its request.
//
// A log file that cannot take a byte (its file system is full) would
// swallow the recipe's own message, which is likely to be about that very
// condition: the output then goes into memory instead, where the failure
// report still finds it, and keep() says that no log was written.
// Movable, not copyable.
class RecipeLog {
 public:
  RecipeLog(UniqueFd fd, std::string tmp, std::string dest)
      : fd_(std::move(fd)), tmp_(std::move(tmp)), dest_(std::move(dest)) {}
  RecipeLog(RecipeLog&& other) noexcept
      : fd_(std::move(other.fd_)),
        tmp_(std::exchange(other.tmp_, "")),
        dest_(other.dest_),
        kept_(other.kept_),
        unwritable_(std::move(other.unwritable_)) {}
  // A log on `fd` (its temporary file `tmp`, removed when it cannot be
  // written), checked with one byte written and taken back; the output
  // goes to memory when the file refuses it.
  static Result<RecipeLog> checked(UniqueFd fd, std::string tmp, std::string dest);
  RecipeLog& operator=(RecipeLog&&) = delete;
  RecipeLog(const RecipeLog&) = delete;
  RecipeLog& operator=(const RecipeLog&) = delete;
  ~RecipeLog();

  // Open for reading and writing; the recipe's output goes here.
  int fd() const { return fd_.get(); }
  // The log's final path.
  const std::string& path() const { return dest_; }
  // How many bytes the run printed.
  size_t size() const;
  // Whether keep() published a log at path().
  bool kept() const { return kept_; }
  // Publishes the output as the request's log, replacing the previous one;
  // a run that printed nothing removes the previous log instead, so no log
  // tells of an older run than the last. For output held in memory, the
  // error that the log file gave ("log not written: write ...: no space
  // left on device").
  Result<void> keep();

 private:
  UniqueFd fd_;
  std::string tmp_;  // empty once kept
  std::string dest_;
  bool kept_ = false;
  std::optional<Error> unwritable_;  // why the output is held in memory
};

// The records of every request below one build directory.
//
// Reads distinguish a record that does not exist (an error whose code is
// ErrorCode::kNotFound) from one that cannot be read or parsed (any other
// code). Writes publish atomically and only when the bytes differ from the
// file in place, so recording an unchanged result touches nothing on disk.
// A failed write leaves the previous file. Every writer first checks the
// request directory (check_dir) and refuses one that is not ours.
//
// Thread safety: a RequestStore holds no mutable state; any number of
// threads and processes may use it at once. Serialising the builds of one
// request is the lock's job.
class RequestStore {
 public:
  explicit RequestStore(std::string build_dir) : build_dir_(std::move(build_dir)) {}

  const std::string& build_dir() const { return build_dir_; }
  // The request's `out` link, whether or not it exists.
  std::string out_dir(const Request& req) const { return req.out_dir(build_dir_); }

  // Checks, without creating anything, that the variant's string is a
  // single path element and that the request's directory lies strictly
  // below `<build_dir>/v/<variant>` with no existing component below there
  // that is a symbolic link or a non-directory. Nothing may be written or
  // removed in a request directory that fails this. True when the request
  // directory exists (the check reached it).
  Result<bool> check_dir(const Request& req) const;

  // The stamp file's content with surrounding white space removed.
  Result<std::string> read_stamp(const Request& req) const;
  // Writes the stamp and "\n".
  Result<void> write_stamp(const Request& req, std::string_view stamp) const;

  Result<BuildInfo> read_build_info(const Request& req,
                                    BuildInfoPart part = BuildInfoPart::kAll) const;
  Result<void> write_build_info(const Request& req, const BuildInfo& info) const;

  Result<DeepBuildInfo> read_deep_info(const Request& req) const;
  Result<void> write_deep_info(const Request& req, const DeepBuildInfo& deep) const;

  // Creates the request directory when missing, opens its lock file
  // (creating it, mode 0666, only when missing) and waits for an exclusive
  // flock on it. A lock file or (on the first lock) another fixed file of
  // the request that is a directory of another request is refused, naming
  // that request. Within one process the caller must not lock a request it
  // already holds: flock on a second open file would wait forever. When
  // another holder has the lock, `before_wait` (if given) runs first; its
  // error is returned as it is and nothing is waited for.
  Result<RequestLock> lock(const Request& req,
                           const std::function<Result<void>()>& before_wait = {}) const;

  // Makes the request's staging and scratch directories (Request::stage_dir,
  // scratch_dir) empty for a recipe run about to start: what a run that
  // was killed left there is removed first. A directory of another
  // request there (labels nest: the directory of //a/b:out.stage is the
  // staging directory of //a:b) is refused, naming that request, and left
  // alone. Call with the request's lock held.
  Result<void> fresh_run_dirs(const Request& req) const;

  // A fresh log for a recipe run of the request about to start (earlier
  // leftovers removed). Errors: the request directory's or the file's.
  Result<RecipeLog> start_log(const Request& req) const;

  // Forgets a request's result: removes its stamp, build-info and deep
  // build-info files, then its out link (renamed aside, then deleted).
  // Missing files and removal errors are ignored. Nothing is removed
  // through a request directory that fails check_dir, nor an out path that
  // is another target's request directory.
  void invalidate(const Request& req) const;
  // The same, keeping the out link: for a rebuild whose new result will
  // replace it, so that a reader in another process sees the old output
  // until then, never a missing one.
  void forget_records(const Request& req) const;

  // Whether the request's `out` path is the request directory of another
  // target (//p/a:out's directory is where //p:a's out link belongs).
  bool out_is_other_request_dir(const Request& req) const;
  // The display form of the target whose request directory is `dir`, a
  // directory below the variant directory of `near`: from its build info,
  // or else from the path. For messages about colliding requests.
  std::string target_at(const Request& near, const std::string& dir) const;

  // The request whose out link `path` (a path below the variant
  // directories) runs through, as its build info records it; absent when
  // the path runs through no out link or its request has no build info.
  std::optional<Request> request_owning(const std::string& path) const;

  // The variables of the request's output ("yot.vars" in its out link).
  Result<std::map<std::string, std::string>> read_vars(const Request& req) const;
  // One of them; empty when the file lacks it.
  Result<std::string> read_var(const Request& req, std::string_view name) const;
  // The words of variable `name` gathered over the request's output and,
  // depth first in file order, over the outputs of every request recorded
  // in the buildinfo files below it; each word once, at its first
  // occurrence, joined by single spaces. Builds nothing and never fails:
  // unreadable files contribute nothing, and each request key is visited
  // once, so recorded cycles end. With `reached`, appends every request
  // visited below `req`, in the order visited.
  std::string read_var_recursive(const Request& req, std::string_view name,
                                 std::vector<Request>* reached = nullptr) const;
  // The requests and, through recorded target dependencies, every request
  // below them, once each, dependencies before the requests that recorded
  // them. Unreadable build infos end their branch; recorded cycles end.
  std::vector<Request> recorded_closure(const std::vector<Request>& roots) const;

 private:
  Result<void> make_dir(const Request& req) const;
  // Removes the record files; false when the request directory is not
  // ours to change (see invalidate).
  bool forget_records_of(const Request& req) const;

  std::string build_dir_;
};

}  // namespace yot
