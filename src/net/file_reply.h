// The static-file side of the HTTP server: which part of a file a GET
// answers with, after its conditional and range headers. Pure functions over
// the file's size and modification time, so every case is tested without a
// socket.
//
// Conditions use the modification time only (no entity tags): a file that
// is replaced by rename gets a new time, and caches never rewrite a file in
// place. Ranges are single byte ranges; a request for several ranges is
// answered with the whole file, which HTTP allows.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace yot::net {

// The request headers that shape a file reply; empty when absent.
struct FileConditions {
  std::string_view if_modified_since = {};
  std::string_view if_unmodified_since = {};
  std::string_view if_range = {};
  std::string_view range = {};
};

// What to send: the status, and for 200 and 206 the byte span of the file.
// `content_range` is the Content-Range value for 206 and 416, else empty.
struct FilePlan {
  int status = 200;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string content_range;
};

FilePlan plan_file_reply(uint64_t size, time_t mtime, const FileConditions& conditions);

// The IMF-fixdate form of HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t t);
// Parses the IMF-fixdate form; nullopt for anything else.
std::optional<time_t> parse_http_date(std::string_view text);

}  // namespace yot::net
