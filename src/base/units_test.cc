/*
 * Checks the parsers on accepted and rejected text and the formatters on values around the unit
 * and grouping boundaries. Rejected text is compared with the whole error message, so a change in
 * its wording or quoting fails here too.
 */
#include "base/units.h"

#include <gtest/gtest.h>

namespace yot {
namespace {

TEST(UnitsTest, ParseSize) {
  struct Case {
    std::string_view text;
    uint64_t bytes;
  };
  // 1.5G is written as 3 << 29 because 1.5 * 2^30 = 3 * 2^29, which keeps the expected value an
  // integer.
  for (const Case& c : std::initializer_list<Case>{{"0", 0},
                                                   {"4096", 4096},
                                                   {"4096B", 4096},
                                                   {"1k", 1024},
                                                   {"500M", 500ull << 20},
                                                   {"10G", 10ull << 30},
                                                   {"10GiB", 10ull << 30},
                                                   {"10gb", 10ull << 30},
                                                   {"1.5G", 3ull << 29},
                                                   {"2T", 2ull << 40}}) {
    auto got = parse_size(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
  // These fail at different steps: no leading digit, no digit after the point, an unknown unit,
  // text after the suffix, and a value too large, as 8388608T already reaches 2^63.
  for (std::string_view bad : {"", "G", "-1", "1.", "1.5X", "10GB2", " 10G", "99999999999T"}) {
    auto got = parse_size(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid size \"" + std::string(bad) + "\"");
  }
}

TEST(UnitsTest, ParseAge) {
  EXPECT_EQ(*parse_age("45s"), std::chrono::seconds(45));
  EXPECT_EQ(*parse_age("90m"), std::chrono::seconds(5400));
  EXPECT_EQ(*parse_age("12h"), std::chrono::seconds(43200));
  EXPECT_EQ(*parse_age("14d"), std::chrono::seconds(14 * 86400));
  EXPECT_EQ(*parse_age("2w"), std::chrono::seconds(14 * 86400));
  // "14" fails because its last character is taken as the unit; the long one fails on its length
  // before a digit is read.
  for (std::string_view bad : {"", "d", "14", "1.5d", "-1d", "14x", "99999999999999d"}) {
    auto got = parse_age(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid age \"" + std::string(bad) + "\"");
  }
}

TEST(UnitsTest, FormatBytesAndCounts) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KiB");
  EXPECT_EQ(format_bytes(1048576), "1.0 MiB");
  // 2.1 * 2^30 is 2254857830.4, so this is just under 2.1 GiB and rounds to it.
  EXPECT_EQ(format_bytes(2254857830ull), "2.1 GiB");
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(1234), "1,234");
  EXPECT_EQ(format_count(1234567), "1,234,567");
}

}  // namespace
}  // namespace yot
