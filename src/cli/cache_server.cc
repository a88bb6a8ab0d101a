/*
 * Turns HTTP requests on a directory into replies, with optional tokens, size bound and access
 * log. A request target is first reduced to a clean rooted path, then authorized, and then
 * answered as text, as a file for the HTTP layer to send, or as a sink that receives the body. A
 * sink writes to an atomic file writer and reports its outcome through a callback, which updates
 * the same counters, bound and log as the direct replies. The shared server object is opened
 * before the handler is handed out, and both the handler and pending uploads keep it alive.
 */
#include "cli/cache_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "cli/cache_bound.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {
namespace {

constexpr std::string_view kBadPath = "bad path";
constexpr std::string_view kNotFound = "404 page not found\n";

// Streams an upload into a temporary file beside its destination, hashing
// it on the way when the path is content-addressed; publishes it only when
// it is whole and, where checked, matches its name.
// Told of every finished upload: its status and, when stored, its size.
using UploadDone = std::function<void(int status, uint64_t size)>;

// Takes any number of write calls and then finish. If it is destroyed without finish, nothing is
// committed and `done_` is not called, so the broken upload is neither counted nor logged.
class FileUpload final : public net::UploadSink {
 public:
  FileUpload(AtomicFileWriter writer, std::optional<std::string> expected_hash, UploadDone done)
      : writer_(std::move(writer)),
        expected_hash_(std::move(expected_hash)),
        done_(std::move(done)) {}

  Result<void> write(std::string_view chunk) override {
    if (expected_hash_) hasher_.update(chunk);
    size_ += chunk.size();
    return writer_.write(chunk);
  }

  net::TextReply finish() override {
    net::TextReply reply = publish();
    // The callback runs after publish, so a 201 reported here means the file is already in place.
    // On other statuses the size is still the number of bytes received.
    if (done_) done_(reply.status, size_);
    return reply;
  }

 private:
  net::TextReply publish() {
    // The comparison comes before commit, so a mismatching body never appears under the
    // destination name.
    if (expected_hash_) {
      std::string actual = hash_from_hasher(hasher_);
      if (actual != *expected_hash_) {
        // The writer's destructor removes the temporary file.
        return {400, "content hash " + actual + " does not match the path's hash " +
                         *expected_hash_ + "\n"};
      }
    }
    if (Result<void> r = writer_.commit(); !r) return {500, r.error().message()};
    return {201, ""};
  }

  AtomicFileWriter writer_;
  std::optional<std::string> expected_hash_;
  UploadDone done_;
  Hasher hasher_;
  uint64_t size_ = 0;
};

net::HttpReply put(const std::string& file, std::string_view clean, UploadDone done) {
  // The shape of the path is checked before the writer is created, so a malformed address costs no
  // temporary file. The text replies returned here bypass `done`; CacheServer::handle counts and
  // logs them instead.
  Result<std::optional<std::string>> expected = content_address(clean);
  if (!expected) return net::TextReply{400, expected.error().message() + "\n"};
  Result<AtomicFileWriter> writer = AtomicFileWriter::create(file);
  if (!writer) return net::TextReply{500, writer.error().message()};
  return net::UploadReply{
      std::make_unique<FileUpload>(std::move(*writer), std::move(*expected), std::move(done))};
}

// The refusal of a request whose credentials do not allow it, if any.
std::optional<net::TextReply> refuse_unauthorized(const ServeTokens& tokens,
                                                  std::string_view authorization, bool writes) {
  // Write access covers reads too. A valid read-only token gets 403 for a write, without a
  // challenge; a request with no accepted token gets 401 with one.
  Access access = tokens.check(authorization);
  if (access == Access::kWrite || (access == Access::kRead && !writes)) return std::nullopt;
  if (access == Access::kRead) return net::TextReply{403, "token is read-only\n"};
  // This is a complete header line, so it carries its own CRLF.
  constexpr std::string_view kChallenge = "WWW-Authenticate: Bearer realm=\"yot\"\r\n";
  if (authorization.empty()) {
    return net::TextReply{401, "credentials required\n", std::string(kChallenge)};
  }
  return net::TextReply{401, "credentials not accepted\n", std::string(kChallenge)};
}

}  // namespace

std::optional<std::string> request_path(std::string_view target) {
  // The query goes before decoding, so an escaped question mark (%3F) stays part of the path.
  target = target.substr(0, target.find('?'));
  // The absolute form "http://host/path" names the same path.
  if (size_t scheme = target.find("://"); !target.starts_with('/') && scheme != target.npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == target.npos ? "/" : target.substr(slash);
  }
  if (!target.starts_with('/')) return std::nullopt;
  Result<std::string> decoded = percent_decode(target);
  // A NUL would cut the name short once it is passed to the system as a C string.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  // Decoding must precede cleaning, so that escaped dots are resolved as well:
  // "/a/%2e%2e/%2E%2E/etc" becomes "/a/../../etc" and then "/etc".
  std::string clean = path::clean(*decoded);
  // This also refuses harmless names such as "/a..b", since the test is for the two characters
  // anywhere, not for a whole segment.
  if (clean.find("..") != std::string::npos) return std::nullopt;
  return clean;
}

Result<std::optional<std::string>> content_address(std::string_view clean_path) {
  std::vector<std::string_view> parts = path::split(clean_path);
  if (parts.size() < 2 || parts[0] != "cas" || (parts[1] != "blob" && parts[1] != "tree")) {
    return std::optional<std::string>();
  }
  // From here the path is claimed by the content store, so a wrong shape is an error and not
  // nullopt: "/cas/blob/ab" has three parts and is refused, while "/cas" alone returned above.
  if (parts.size() != 4 || !is_hash(parts[3]) || parts[2] != parts[3].substr(0, 2)) {
    return make_error("not a content address: {}", clean_path);
  }
  return std::optional<std::string>(std::string(parts[3]));
}

namespace {

// The state behind one served directory: counters, the size bound, the log.
class CacheServer : public std::enable_shared_from_this<CacheServer> {
 public:
  explicit CacheServer(CacheServerOptions options) : options_(std::move(options)) {}

  Result<void> open() {
    if (!options_.log_file.empty()) {
      log_ = UniqueFd(
          ::open(options_.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
      if (!log_.valid()) return os_error("open", options_.log_file, errno);
    }
    if (options_.max_size > 0) {
      // `bound_` stays null without a limit, and the other methods test it before use.
      TRY_ASSIGN(bound_, CacheBound::start(options_.dir, options_.max_size));
    }
    return {};
  }

  net::HttpReply handle(const net::HttpRequestHead& req) {
    net::HttpReply reply = answer(req);
    // Only text replies are logged here. File replies are logged in answer and uploads in the
    // callback given to put, which keeps it to one line per answered request.
    if (auto* text = std::get_if<net::TextReply>(&reply)) {
      if (req.method == "PUT" && text->status >= 400 && text->status < 500) ++refused_;
      log(req.method, req.target, text->status);
    }
    return reply;
  }

 private:
  net::HttpReply answer(const net::HttpRequestHead& req) {
    // The path is judged before credentials and method, so a DELETE of "/a..b" gets 400, not 405.
    std::optional<std::string> clean = request_path(req.target);
    if (!clean) return net::TextReply{400, std::string(kBadPath)};
    if (options_.tokens) {
      bool writes = req.method == "PUT";
      // Without `auth_reads`, GET and HEAD skip the token check altogether, /status included.
      if (writes || options_.auth_reads) {
        if (std::optional<net::TextReply> refusal =
                refuse_unauthorized(*options_.tokens, req.header("Authorization"), writes)) {
          return std::move(*refusal);
        }
      }
    }
    if (req.method == "GET" && *clean == "/status") return net::TextReply{200, status()};
    std::string file = path::join(options_.dir, *clean);
    if (req.method == "GET" || req.method == "HEAD") {
      struct stat st {};
      // stat also succeeds on directories, so HEAD of "/" answers 200 and counts as a hit.
      bool found = ::stat(file.c_str(), &st) == 0;
      ++(found ? hits_ : misses_);
      if (found && bound_) bound_->used(*clean);
      if (req.method == "HEAD") {
        if (found) return net::TextReply{200, ""};
        return net::TextReply{404, std::string(kNotFound)};
      }
      // The file reply carries no status, so the logged one comes from the stat above.
      log(req.method, req.target, found ? 200 : 404);
      return net::FileReply{std::move(file)};
    }
    if (req.method == "PUT") {
      // The served directory itself is no file to replace.
      if (*clean == "/") return net::TextReply{400, std::string(kBadPath)};
      // The callback may run after this request head is gone, so it owns copies of the method,
      // target and path. `self` keeps the server alive until the upload ends.
      net::HttpReply reply =
          put(file, *clean,
              [self = shared_from_this(), method = std::string(req.method),
               target = std::string(req.target), rel = *clean](int status, uint64_t size) {
                // Only a committed upload reaches the bound. Failures of 500 and above are logged
                // but not counted as refused, matching handle.
                if (status == 201) {
                  ++self->uploads_;
                  if (self->bound_) self->bound_->stored(rel, size);
                } else if (status < 500) {
                  ++self->refused_;
                }
                self->log(method, target, status);
              });
      return reply;
    }
    return net::TextReply{405, "method not allowed"};
  }

  std::string status() const {
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started_);
    std::string sizes;
    if (bound_) {
      // The fragment ends in a comma because "hits" always follows it; unbounded, the object
      // begins {"limit":0,"hits":...
      sizes = fmt::format("\"files\":{},\"bytes\":{},\"limit\":{},\"evicted\":{},", bound_->files(),
                          bound_->bytes(), bound_->limit(), bound_->evicted());
    } else {
      sizes = "\"limit\":0,";
    }
    return fmt::format(
        "{{{}\"hits\":{},\"misses\":{},\"uploads\":{},\"refused_uploads\":{},"
        "\"uptime_seconds\":{}}}\n",
        sizes, hits_.load(), misses_.load(), uploads_.load(), refused_.load(), uptime.count());
  }

  // One line, written at once: lines of concurrent requests never mix.
  void log(std::string_view method, std::string_view target, int status) const {
    if (!log_.valid()) return;
    time_t now = ::time(nullptr);
    // gmtime_r fills a local struct, where gmtime would share a static one between threads.
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    // A stamp such as 1970-01-01T00:00:00Z takes 20 characters and a NUL.
    char when[32];
    ::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    (void)write_full(log_.get(), fmt::format("{} {} {} {}\n", when, method, quote(target), status),
                     "access log");
  }

  const CacheServerOptions options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  UniqueFd log_;
  std::unique_ptr<CacheBound> bound_;
  // The counters are atomic because requests may run concurrently; status loads them one by one,
  // so they need not form a single snapshot.
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> uploads_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace

net::HttpHandler cache_handler(std::string dir) {
  // Dereferencing the result relies on the defaults: with no log file and a zero limit, open skips
  // both steps that can fail.
  return *cache_handler(CacheServerOptions{.dir = std::move(dir)});
}

Result<net::HttpHandler> cache_handler(CacheServerOptions options) {
  // The object must be owned by a shared_ptr, or shared_from_this in answer would throw.
  auto server = std::make_shared<CacheServer>(std::move(options));
  TRY(server->open());
  return net::HttpHandler(
      [server](const net::HttpRequestHead& req) { return server->handle(req); });
}

}  // namespace yot
