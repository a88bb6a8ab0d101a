#include "cli/cache_server.h"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {
namespace {

constexpr std::string_view kBadPath = "bad path";
constexpr std::string_view kNotFound = "404 page not found\n";

// Streams an upload into a temporary file beside its destination, hashing
// it on the way when the path is content-addressed; publishes it only when
// it is whole and, where checked, matches its name.
class FileUpload final : public net::UploadSink {
 public:
  FileUpload(AtomicFileWriter writer, std::optional<std::string> expected_hash)
      : writer_(std::move(writer)), expected_hash_(std::move(expected_hash)) {}

  Result<void> write(std::string_view chunk) override {
    if (expected_hash_) hasher_.update(chunk);
    return writer_.write(chunk);
  }

  net::TextReply finish() override {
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

 private:
  AtomicFileWriter writer_;
  std::optional<std::string> expected_hash_;
  Hasher hasher_;
};

net::HttpReply put(const std::string& file, std::string_view clean) {
  Result<std::optional<std::string>> expected = content_address(clean);
  if (!expected) return net::TextReply{400, expected.error().message() + "\n"};
  Result<AtomicFileWriter> writer = AtomicFileWriter::create(file);
  if (!writer) return net::TextReply{500, writer.error().message()};
  return net::UploadReply{std::make_unique<FileUpload>(std::move(*writer), std::move(*expected))};
}

}  // namespace

std::optional<std::string> request_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  // The absolute form "http://host/path" names the same path.
  if (size_t scheme = target.find("://"); !target.starts_with('/') && scheme != target.npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == target.npos ? "/" : target.substr(slash);
  }
  if (!target.starts_with('/')) return std::nullopt;
  Result<std::string> decoded = percent_decode(target);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string clean = path::clean(*decoded);
  if (clean.find("..") != std::string::npos) return std::nullopt;
  return clean;
}

Result<std::optional<std::string>> content_address(std::string_view clean_path) {
  std::vector<std::string_view> parts = path::split(clean_path);
  if (parts.size() < 2 || parts[0] != "cas" || (parts[1] != "blob" && parts[1] != "tree")) {
    return std::optional<std::string>();
  }
  if (parts.size() != 4 || !is_hash(parts[3]) || parts[2] != parts[3].substr(0, 2)) {
    return make_error("not a content address: {}", clean_path);
  }
  return std::optional<std::string>(std::string(parts[3]));
}

net::HttpHandler cache_handler(std::string dir) {
  return [dir = std::move(dir)](const net::HttpRequestHead& req) -> net::HttpReply {
    std::optional<std::string> clean = request_path(req.target);
    if (!clean) return net::TextReply{400, std::string(kBadPath)};
    std::string file = path::join(dir, *clean);
    if (req.method == "GET") return net::FileReply{std::move(file)};
    if (req.method == "HEAD") {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) return net::TextReply{200, ""};
      return net::TextReply{404, std::string(kNotFound)};
    }
    if (req.method == "PUT") {
      // The served directory itself is no file to replace.
      if (*clean == "/") return net::TextReply{400, std::string(kBadPath)};
      return put(file, *clean);
    }
    return net::TextReply{405, "method not allowed"};
  };
}

}  // namespace yot
