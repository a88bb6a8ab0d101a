/*
 * Checks the date format and the reply plan without a file or a socket, by passing sizes and times
 * as plain numbers. The table plans replies for a file of 100 bytes, so its last byte is 99,
 * modified at kMtime. kAtMtime names that same second and kBefore the one before it, which puts
 * the date conditions on either side of their limit. Empty files have their own test, since no
 * range can be met there.
 */
#include "net/file_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace yot::net {
namespace {

constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kAtMtime = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";

TEST(HttpDateTest, FormatsAndParsesTheFixedForm) {
  EXPECT_EQ(http_date(kMtime), kAtMtime);
  EXPECT_EQ(parse_http_date(kAtMtime), kMtime);
  // The last three have the right length of 29 and so reach the checks of the zone, the month and
  // the hour.
  for (std::string_view bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                               "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Xyz 1994 08:49:37 GMT",
                               "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

TEST(PlanFileReplyTest, ConditionsAndRanges) {
  struct Case {
    std::string_view name;
    FileConditions conditions;
    int status;
    uint64_t offset;
    uint64_t length;
    std::string_view content_range;
  };
  // Ranges that are out of reach give 416, while ranges that cannot be read, or that If-Range
  // rules out, give the whole file with 200.
  const Case cases[] = {
      {"plain", {}, 200, 0, 100, ""},
      {"not modified since", {.if_modified_since = kAtMtime}, 304, 0, 0, ""},
      {"modified since", {.if_modified_since = kBefore}, 200, 0, 100, ""},
      {"bad since date is ignored", {.if_modified_since = "yesterday"}, 200, 0, 100, ""},
      {"unmodified since", {.if_unmodified_since = kAtMtime}, 200, 0, 100, ""},
      {"modified after precondition", {.if_unmodified_since = kBefore}, 412, 0, 0, ""},
      {"first bytes", {.range = "bytes=0-9"}, 206, 0, 10, "bytes 0-9/100"},
      {"open end", {.range = "bytes=90-"}, 206, 90, 10, "bytes 90-99/100"},
      {"end beyond size", {.range = "bytes=95-500"}, 206, 95, 5, "bytes 95-99/100"},
      {"suffix", {.range = "bytes=-30"}, 206, 70, 30, "bytes 70-99/100"},
      {"suffix longer than file", {.range = "bytes=-300"}, 206, 0, 100, "bytes 0-99/100"},
      {"start beyond size", {.range = "bytes=100-"}, 416, 0, 0, "bytes */100"},
      {"empty suffix", {.range = "bytes=-0"}, 416, 0, 0, "bytes */100"},
      {"several ranges give the whole file", {.range = "bytes=0-1,5-6"}, 200, 0, 100, ""},
      {"other unit is ignored", {.range = "items=0-1"}, 200, 0, 100, ""},
      {"reversed range is ignored", {.range = "bytes=9-2"}, 200, 0, 100, ""},
      {"garbage is ignored", {.range = "bytes=a-b"}, 200, 0, 100, ""},
      {"if-range still current",
       {.if_range = kAtMtime, .range = "bytes=0-0"},
       206,
       0,
       1,
       "bytes 0-0/100"},
      {"if-range outdated", {.if_range = kBefore, .range = "bytes=0-0"}, 200, 0, 100, ""},
      {"if-range with a tag", {.if_range = "\"abc\"", .range = "bytes=0-0"}, 200, 0, 100, ""},
  };
  for (const Case& c : cases) {
    FilePlan plan = plan_file_reply(100, kMtime, c.conditions);
    // The row's name is printed because a failed EXPECT does not stop the loop, and the values
    // alone would not tell which row failed.
    EXPECT_EQ(plan.status, c.status) << c.name;
    EXPECT_EQ(plan.offset, c.offset) << c.name;
    EXPECT_EQ(plan.length, c.length) << c.name;
    EXPECT_EQ(plan.content_range, c.content_range) << c.name;
  }
}

TEST(PlanFileReplyTest, EmptyFileHasNoSatisfiableRange) {
  EXPECT_EQ(plan_file_reply(0, kMtime, {}).status, 200);
  // The two forms are refused by different tests: start 0 is not below size 0, and a suffix of an
  // empty file has no bytes.
  EXPECT_EQ(plan_file_reply(0, kMtime, {.range = "bytes=0-"}).status, 416);
  EXPECT_EQ(plan_file_reply(0, kMtime, {.range = "bytes=-5"}).status, 416);
}

}  // namespace
}  // namespace yot::net
