/*
 * Checks the depfile reader at two levels. Table-driven cases feed strings to the parsing
 * functions and compare words or exact error messages; the fixture's cases write real files into a
 * temporary directory, since path resolution and the limits on size, file type and line length
 * show only there.
 */
#include "protocol/depfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot {
namespace {

using Paths = std::vector<std::string>;

TEST(DepfileTest, ParsesPrerequisiteWords) {
  struct Case {
    std::string text;
    Paths words;
  };
  // In the case with `a.h:` as a second rule, that rule has a target and no prerequisites, so it
  // adds no word and a.h comes only from the first rule.
  const Case cases[] = {
      {"out.o: a.c b.h \\\n  c.h", {"a.c", "b.h", "c.h"}},
      // No white space before the backslash joins the words.
      {"out.o: a.c\\\nb.h", {"a.cb.h"}},
      {"out.o: a.c b.h \\\r\n\tc.h\r\n", {"a.c", "b.h", "c.h"}},
      {"out.o: my\\ file.c", {"my file.c"}},
      {"out.o: c\\:\\\\x.h", {"c:\\x.h"}},
      // Only the first colon separates; later ones are part of words.
      {"out.o: C:/x.h", {"C:/x.h"}},
      {"a.o b.o: x.h", {"x.h"}},
      {"out.o: a.h\n\na.h:\n", {"a.h"}},
      {"out.o:", {}},
      {"  out.o  :  $$x #y  ", {"$$x", "#y"}},
      {"", {}},
      {"\n \r\n\t\n", {}},
  };
  for (const Case& c : cases) {
    auto words = parse_depfile(c.text);
    ASSERT_TRUE(words.has_value()) << c.text << ": " << words.error().message();
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(DepfileTest, RuleErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An escaped colon does not separate, so the second case counts as having none. In the last case
  // two rules are bad, and the message must name the earlier one. The messages show each backslash
  // doubled because the rule is quoted.
  const Case cases[] = {
      {"lonely", "missing ':' in depfile rule \"lonely\""},
      {"out.o\\: a.h", "missing ':' in depfile rule \"out.o\\\\: a.h\""},
      {"out.o: a.h\\", "unterminated escape in depfile rule \"out.o: a.h\\\\\""},
      {"ok.o: a.h\nbad\nworse\\", "missing ':' in depfile rule \"bad\""},
  };
  for (const Case& c : cases) {
    auto words = parse_depfile(c.text);
    ASSERT_FALSE(words.has_value()) << c.text;
    EXPECT_EQ(words.error().message(), c.message);
  }
}

TEST(DepfileTest, ContinuationsAndRules) {
  EXPECT_EQ(join_depfile_continuations("a \\\n \t b\\\r\nc\\ d\\\\e"), "a bc\\ d\\\\e");
  // The last piece ends in a carriage return without a newline, which must be stripped all the
  // same.
  EXPECT_EQ(split_depfile_rules(" x: y \r\n\n  \nz:\r"), (Paths{"x: y", "z:"}));
}

class DepfileFileTest : public testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& text) {
    std::string p = dir_ + "/" + rel;
    EXPECT_TRUE(make_dirs(dir_ + "/obj").has_value());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read as soon as the path is returned.
    std::ofstream(p) << text;
    return p;
  }

  testing_util::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(DepfileFileTest, ResolvesAgainstTheDepfileDirectoryAndDeduplicates) {
  std::string d = write("obj/x.d",
                        "obj/x.o: ../src/x.c ./a.h a.h /usr/include/stdio.h \\\n"
                        "  /usr//include/../include/stdio.h my\\ file.h\n"
                        "a.h:\n");
  auto paths = parse_depfile_file(d);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_EQ(*paths, (Paths{dir_ + "/src/x.c", dir_ + "/obj/a.h", "/usr/include/stdio.h",
                           dir_ + "/obj/my file.h"}));
}

TEST_F(DepfileFileTest, EmptyFileAndErrors) {
  auto empty = parse_depfile_file(write("obj/empty.d", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = parse_depfile_file(dir_ + "/obj/missing.d");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir_ + "/obj/missing.d: no such file or directory");

  auto bad = parse_depfile_file(write("obj/bad.d", "x.o: a.h \\"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unterminated escape in depfile rule \"x.o: a.h \\\\\"");
}

TEST_F(DepfileFileTest, ReadsOnlyBoundedRegularFiles) {
  // A device or a FIFO is refused before a byte is read (reading /dev/zero
  // grew the engine without limit); a file is read up to a bound.
  std::string fifo = dir_ + "/obj/fifo.d";
  ASSERT_TRUE(make_dirs(dir_ + "/obj").has_value());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string huge = write("obj/huge.d", "");
  // Extending the file by truncate gives it a size one byte over the bound without writing 32 MiB.
  ASSERT_EQ(::truncate(huge.c_str(), kMaxDepfileBytes + 1), 0);
  // The overlong text sits on the second stored line, and the expected `:2:` shows that lines are
  // counted before continuations are joined.
  std::string long_line = write("obj/long.d", "x.o: a.h \\\n " + std::string(65536, 'b') + "\n");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {huge, huge + ": larger than 33554432 bytes"},
      {long_line, long_line + ":2: line too long"},
  };
  for (const auto& c : cases) {
    auto r = parse_depfile_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A line of exactly the limit is still read.
  std::string at_limit = write("obj/limit.d", "x.o: " + std::string(65535 - 5, 'c') + "\n");
  auto ok = parse_depfile_file(at_limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace
}  // namespace yot
