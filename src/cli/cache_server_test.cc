/*
 * Checks the path functions on tables of targets, then drives the request handler directly,
 * without a network, against temporary directories. Uploads go through the returned sink as a
 * server would feed it, and the directory is listed afterwards to see exactly what was stored. The
 * remaining tests cover an abandoned upload and the choice of reply for each method and path.
 */
#include "cli/cache_server.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/fs.h"
#include "base/test_util.h"
#include "base/walk.h"
#include "store/hash.h"

namespace yot {
namespace {

using testing_util::TempDir;

TEST(RequestPathTest, CleansOrRefuses) {
  struct Case {
    std::string_view target;
    std::optional<std::string> want;
  };
  // The rows fall into three groups: targets that clean to a path, cleaned paths that still hold
  // "..", and targets that cannot be decoded or are not rooted. "/a/b?x=../.." passes because its
  // dots are in the dropped query, whereas "/a%00/../b" fails although cleaning would have removed
  // the segment with the NUL.
  const Case cases[] = {
      {"/cas/blob/ab/abc", "/cas/blob/ab/abc"},
      {"/", "/"},
      {"//a///b/./c/", "/a/b/c"},
      {"/a/../../etc", "/etc"},  // a rooted path never climbs above its root
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b?x=../..", "/a/b"},
      {"/a%2Fb", "/a/b"},
      {"/a/%2e%2e/%2E%2E/etc", "/etc"},
      {"/sp%20ace", "/sp ace"},
      {"http://host:1/x/y", "/x/y"},
      {"http://host", "/"},
      {"/a..b", std::nullopt},
      {"/a/b..", std::nullopt},
      {"/..x/y", std::nullopt},
      {"/a%2e%2eb", std::nullopt},
      {"/a%00/../b", std::nullopt},
      {"/bad%zzescape", std::nullopt},
      {"/cut%2", std::nullopt},
      {"*", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(request_path(c.target), c.want) << c.target;
}

TEST(ContentAddressTest, NamesTheHashOrRefusesTheShape) {
  const std::string h = hash_bytes("x");
  const std::string hh = h.substr(0, 2);
  struct Case {
    std::string path;
    std::optional<std::string> want;  // the expected hash
    bool refused;
  };
  // A nullopt hash has two meanings, told apart by `refused`: false is a path that needs no check,
  // such as a trace, and true is a malformed content address. The "00" row depends on the hash of
  // "x" not starting with 00.
  const Case cases[] = {
      {"/cas/blob/" + hh + "/" + h, h, false},
      {"/cas/tree/" + hh + "/" + h, h, false},
      {"/trace/shallow/" + hh + "/" + h, std::nullopt, false},
      {"/snapshot/linux-x64-debug/key", std::nullopt, false},
      {"/cas/other/" + hh + "/" + h, std::nullopt, false},
      {"/cas", std::nullopt, false},
      {"/cas/blob/00/" + h, std::nullopt, true},
      {"/cas/blob/" + hh + "/" + h.substr(1), std::nullopt, true},
      {"/cas/blob/" + hh + "/" + h + "/x", std::nullopt, true},
      {"/cas/blob/" + hh, std::nullopt, true},
      {"/cas/tree/" + hh + "/" + std::string(64, 'A'), std::nullopt, true},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> got = content_address(c.path);
    // This must be an ASSERT: the code below reads either the value or the error according to what
    // was returned.
    ASSERT_EQ(!got, c.refused) << c.path;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      EXPECT_EQ(got.error().message(), "not a content address: " + c.path);
    }
  }
}

// Runs one request through the handler the way the server does: the body
// in two chunks into the upload sink, then its reply.
net::TextReply put(const net::HttpHandler& handler, std::string_view target,
                   std::string_view body) {
  net::HttpRequestHead head{.method = "PUT", .target = target, .header = [](std::string_view) {
                              return std::string_view();
                            }};
  net::HttpReply reply = handler(head);
  // A request turned down before its body is read yields text at once and has no sink to feed.
  if (auto* text = std::get_if<net::TextReply>(&reply)) return *text;
  auto& sink = *std::get<net::UploadReply>(reply).sink;
  // Splitting the body shows that hashing and writing carry on across chunks; the ten bytes of
  // "blob bytes" go in as five and five.
  size_t half = body.size() / 2;
  EXPECT_TRUE(sink.write(body.substr(0, half)));
  EXPECT_TRUE(sink.write(body.substr(half)));
  return sink.finish();
}

// Lists files at any depth by relative path. Directories are left out, so a parent directory
// created for an upload does not count as stored, but a leftover temporary file would show up.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  auto walked = walk_sorted(dir, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind != EntryKind::kDir) out.emplace_back(e.rel);
    return WalkAction::kContinue;
  });
  EXPECT_TRUE(walked);
  return out;
}

TEST(CacheHandlerTest, UploadsAreVerifiedWhereContentAddressed) {
  const std::string body = "blob bytes";
  const std::string h = hash_bytes(body);
  const std::string other = hash_bytes("other");
  const std::string blob = "cas/blob/" + h.substr(0, 2) + "/" + h;
  struct Case {
    std::string target;
    int status;
    std::string stored;  // the path that must hold the body afterwards, or ""
  };
  // Two rows are refused at different points: the hash of "other" is well formed and fails only
  // once the whole body is hashed, while "zz" fails on the path before a sink exists. The trace
  // row keeps a name that does not match its body, since only cas paths are checked.
  const Case cases[] = {
      {"/" + blob, 201, blob},
      {"/cas/tree/" + h.substr(0, 2) + "/" + h, 201, "cas/tree/" + h.substr(0, 2) + "/" + h},
      {"/cas/blob/" + other.substr(0, 2) + "/" + other, 400, ""},
      {"/cas/blob/zz/" + h, 400, ""},
      {"/trace/shallow/12/" + other, 201, "trace/shallow/12/" + other},
      {"/snapshot/v/any-key", 201, "snapshot/v/any-key"},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so the listing can be compared with exactly one expected
    // file.
    TempDir dir;
    net::TextReply reply = put(cache_handler(dir.path()), c.target, body);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    if (c.stored.empty()) {
      EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{}) << c.target;
      // The first newline must also be the last character, which makes the message a single line:
      // in "bad\n" it is found at 3, and the size is 4.
      EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << "one line: " << reply.body;
    } else {
      EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{c.stored}) << c.target;
      EXPECT_EQ(read_file(dir / c.stored).value_or(""), body);
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST(CacheHandlerTest, AnUploadNeverFinishedLeavesNothing) {
  TempDir dir;
  net::HttpHandler handler = cache_handler(dir.path());
  net::HttpRequestHead head{.method = "PUT",
                            .target = "/trace/deep/ab/cd",
                            .header = [](std::string_view) { return std::string_view(); }};
  {
    // The path is not content-addressed, so no hash check could reject the body; the missing
    // finish is the only thing that keeps it from being stored.
    net::HttpReply reply = handler(head);
    ASSERT_TRUE(std::get<net::UploadReply>(reply).sink->write("partial"));
  }  // the connection broke: the sink goes away without finish
  EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{});
}

TEST(CacheHandlerTest, MethodsAndPaths) {
  TempDir dir;
  dir.write("f", "x");
  net::HttpHandler handler = cache_handler(dir.path());
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;  // 0: a file reply
    std::string_view body;
  };
  // "get" is refused because methods are matched case-sensitively. DELETE appears with a good and
  // a bad path to fix the order of checks: the path error wins over the method error. HEAD of "/"
  // shows that a directory counts as found.
  const Case cases[] = {
      {"GET", "/f", 0, ""},
      {"HEAD", "/f", 200, ""},
      {"HEAD", "/", 200, ""},
      {"HEAD", "/missing", 404, "404 page not found\n"},
      {"get", "/f", 405, "method not allowed"},
      {"DELETE", "/f", 405, "method not allowed"},
      {"POST", "/f", 405, "method not allowed"},
      {"DELETE", "/a..b", 400, "bad path"},
      {"GET", "/a..b", 400, "bad path"},
      {"PUT", "/", 400, "bad path"},
  };
  for (const Case& c : cases) {
    net::HttpRequestHead head{.method = c.method,
                              .target = c.target,
                              .header = [](std::string_view) { return std::string_view(); }};
    net::HttpReply reply = handler(head);
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<net::FileReply>(reply)) << c.method << " " << c.target;
      EXPECT_EQ(std::get<net::FileReply>(reply).path, dir / c.target);
      // A file reply has no status or body to compare, so the checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<net::TextReply>(reply)) << c.method << " " << c.target;
    EXPECT_EQ(std::get<net::TextReply>(reply).status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(std::get<net::TextReply>(reply).body, c.body) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace yot
