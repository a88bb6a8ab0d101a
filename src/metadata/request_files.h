// The files each request owns below the build directory (its stamp, its
// buildinfo and buildinfo-deep files and its lock), and the variables that
// a target publishes through a "yot.vars" file at the top of its output.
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

// Checks, without creating anything, that the variant's string is a single
// path element and that the request's directory lies strictly below
// `<build_dir>/v/<variant>` with no existing component below there that is
// a symbolic link or a non-directory. Nothing may be written or removed in
// a request directory that fails this.
Result<void> check_request_dir(std::string_view build_dir, const Request& req);
// check_request_dir, then creates what is missing. Used by every writer of
// per-request files.
Result<void> make_request_dir(std::string_view build_dir, const Request& req);

// The stamp file's content with surrounding white space removed; a read
// error (a missing file included) is returned unchanged.
Result<std::string> read_stamp_for_request(std::string_view build_dir, const Request& req);
// Writes the stamp and "\n". On failure the previous file stays.
Result<void> write_stamp_for_request(std::string_view build_dir, std::string_view stamp,
                                     const Request& req);

Result<BuildInfo> read_build_info_file_for_request(std::string_view build_dir, const Request& req);
Result<void> write_build_info_file_for_request(std::string_view build_dir, const BuildInfo& info,
                                               const Request& req);

// Reads the buildinfo-deep file into `*out` (reset first). On a read error
// after the file was opened, `*out` holds the lines read before it.
Result<void> read_deep_info_file_for_request(std::string_view build_dir, const Request& req,
                                             DeepBuildInfo* out);
Result<void> write_deep_info_file_for_request(std::string_view build_dir, const DeepBuildInfo& deep,
                                              const Request& req);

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

// Creates the request directory, opens (creating, mode 0666) its lock file
// and waits for an exclusive flock on it. Within one process the caller must
// not lock a request it already holds: flock on a second open file would
// wait forever. When another holder has the lock, `before_wait` (if given)
// runs first; its error is returned as it is and nothing is waited for.
Result<RequestLock> lock_request(std::string_view build_dir, const Request& req,
                                 const std::function<Result<void>()>& before_wait = {});

// Reads `<dir>/yot.vars`: each line is split at its first ":" into name and
// value, both stripped of white space; lines without ":" are ignored and a
// later name wins. A line over the length limit is an error.
Result<std::map<std::string, std::string>> read_vars_file(std::string_view dir);
// The value of `name` in `<dir>/yot.vars`, empty when the file lacks it.
Result<std::string> read_var(std::string_view dir, std::string_view name);

// The words of variable `name` gathered over the request's output and,
// depth first in file order, over the outputs of every request recorded in
// the buildinfo files below it; each word once, at its first occurrence,
// joined by single spaces. Builds nothing and never fails: unreadable files
// contribute nothing, and each request key is visited once, so recorded
// cycles end.
std::string read_var_recursive_for_request(std::string_view build_dir, std::string_view name,
                                           const Request& req);

}  // namespace yot
