/*
 * Pins down the .fetch format from both sides: which texts parse into which entries, the exact
 * wording of errors, and the bytes that an append leaves behind. The parser tests work on strings
 * in memory, while the file tests use a temporary directory. Appended files are parsed again, so
 * the writer and the parser are held to the same format. Most tests are tables whose rows run in
 * order through one loop.
 */
#include "fetch/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot::fetch {
namespace {

using testing_util::TempDir;
using Strings = std::vector<std::string>;

// Two valid lower-case hashes that differ, so a result that mixed up the hashes of two entries
// would not compare equal.
const std::string kH(64, 'a');
const std::string kH2 = std::string(63, '0') + "1";

TEST(ParseEntriesTest, Accepted) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Entry> want;
  };
  // Results are compared as whole entries, including the order of the URLs. The text with comments
  // inside an entry has no final line break, so its entry is closed by the end of the text. In the
  // last case the carriage returns must be trimmed away, or the hash would be 65 characters long.
  const Case cases[] = {
      {"empty", "", {}},
      {"only comments and blank lines", "# a\n\n  # b\n\n", {}},
      {"two entries with mirrors",
       "# deps\nzlib " + kH + "\nhttps://a/z\n  https://b/z  \n\n\nfoo " + kH2 + "\nfile:///f\n",
       {{"zlib", kH, {"https://a/z", "https://b/z"}}, {"foo", kH2, {"file:///f"}}}},
      {"comments inside an entry",
       "zlib " + kH + "\n# c1\nhttps://a\n  # c2\nhttps://b",
       {{"zlib", kH, {"https://a", "https://b"}}}},
      {"a URL with spaces is taken whole",
       "x " + kH + "\ncurl://-L  https://h/x\n",
       {{"x", kH, {"curl://-L  https://h/x"}}}},
      {"a header right after a URL is one more URL",
       "a " + kH + "\nhttps://a\nb " + kH2 + "\n",
       {{"a", kH, {"https://a", "b " + kH2}}}},
      {"two spaces before the hash; CR LF line ends",
       "_x  " + kH2 + "\nu\n\nA9 " + kH + "\r\nv\r\n",
       {{"_x", kH2, {"u"}}, {"A9", kH, {"v"}}}},
  };
  for (const Case& c : cases) {
    auto got = parse_entries(c.text, "deps.fetch");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseEntriesTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"zlib\t" + kH + "\nu\n", "d.fetch:1: expected '<name> <hash>', got \"zlib\\t" + kH + "\""},
      {"# c\nzlib\n", "d.fetch:2: expected '<name> <hash>', got \"zlib\""},
      {"1abc " + kH + "\nu\n",
       "d.fetch:1: invalid name \"1abc\" (must be a valid shell identifier)"},
      {"a-b " + kH + "\nu\n", "d.fetch:1: invalid name \"a-b\" (must be a valid shell identifier)"},
      {"zlib abc\nu\n", "d.fetch:1: hash must be 64 hex chars, got 3"},
      {"zlib " + std::string(63, 'a') + "g\nu\n",
       "d.fetch:1: invalid hex in hash: invalid byte: U+0067 'g'"},
      {"zlib " + std::string(30, 'a') + " " + std::string(33, 'a') + "\nu\n",
       "d.fetch:1: invalid hex in hash: invalid byte: U+0020 ' '"},
      {"zlib " + kH + "\nu\n\nx " + kH + "\nv\n\nzlib " + kH2 + "\nw\n",
       "d.fetch:7: duplicate name \"zlib\""},
      {"zlib " + kH + "\n", "d.fetch: entry \"zlib\" has no URLs"},
      {"zlib " + kH + "\n# only a comment\n\nx " + kH + "\nu\n",
       "d.fetch: entry \"zlib\" has no URLs"},
      {"x " + kH + "\n" + std::string(70000, 'u') + "\n", "d.fetch:2: line too long"},
      {"zlib " + std::string(63, 'a') + "F\nu\n",
       "d.fetch:1: invalid hex in hash: invalid byte: U+0046 'F' (hashes are written in lower "
       "case)"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_entries(text, "d.fetch");
    // Has to be an ASSERT, since the next line reads an error that exists only if parsing failed.
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ParseFileTest, ReadsAndReportsOpenErrors) {
  TempDir tmp;
  tmp.write("d.fetch", "a " + kH + "\nu\n");
  auto got = parse_file(tmp / "d.fetch");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  // The open error is expected as it is, with no added words about parsing.
  auto missing = parse_file(tmp / "none.fetch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp / "none.fetch") + ": no such file or directory");
}

TEST(AppendEntryTest, SeparatesWithExactlyOneEmptyLine) {
  TempDir tmp;
  // Each pair holds the old content and what must stand before the new entry. "<missing>" marks a
  // file that is not created beforehand; like an empty file, it must get no leading blank line.
  const std::pair<std::string, std::string> cases[] = {
      {"<missing>", ""},
      {"", ""},
      {"a " + kH + "\nu", "a " + kH + "\nu\n\n"},
      {"a " + kH + "\nu\n", "a " + kH + "\nu\n\n"},
      {"a " + kH + "\nu\n\n", "a " + kH + "\nu\n\n"},
  };
  int i = 0;
  for (const auto& [old, want_prefix] : cases) {
    // Each case has its own file, because a second "zlib" in the same file would be refused as a
    // duplicate.
    std::string file = tmp / ("f" + std::to_string(i++) + ".fetch");
    if (old != "<missing>") tmp.write(path::base(file), old);
    auto r = append_entry(file, "zlib", kH2, {"https://a/z", "file:///z"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto text = read_file(file);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, want_prefix + "zlib " + kH2 + "\nhttps://a/z\nfile:///z\n") << old;
    // Reading the file back shows that the separator worked: without an empty line, the new header
    // would have become a URL of entry "a".
    auto parsed = parse_file(file);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->back(), (Entry{"zlib", kH2, {"https://a/z", "file:///z"}}));
  }
  struct stat st;
  // f0 belongs to the "<missing>" case, so its mode was set by append_entry and not by the helper
  // that writes the other files.
  ASSERT_EQ(::stat((tmp / "f0.fetch").c_str(), &st), 0);
  // The write bits of group and others are masked out on both sides, which leaves 0644 on the
  // right. The process umask must keep the read bits: 022 gives 0644, while 077 would give 0600
  // and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(AppendEntryTest, FailuresLeaveTheFileUnchanged) {
  TempDir tmp;
  std::string old = "zlib " + kH + "\nhttps://a\n";
  tmp.write("d.fetch", old);
  tmp.write("broken.fetch", "zlib\n");
  std::string file = tmp / "d.fetch";
  struct Case {
    std::string file, name, hash;
    Strings urls;
    std::string want;
  };
  // Each row breaks one rule and keeps the others, so the message shows which check stopped it.
  // The URL with a line break comes second in its list, which proves that the loop looks past the
  // first URL. The "zlib" row uses a different hash from the stored entry, so the name alone makes
  // it a duplicate. In the last row the path appears twice, once from the wrapper and once from
  // the parser's own message.
  const Case cases[] = {
      {file, "9lives", kH2, {"u"}, "invalid name \"9lives\" (must be a valid shell identifier)"},
      {file, "x", "abc", {"u"}, "hash must be 64 hex chars, got 3"},
      {file,
       "x",
       std::string(63, '0') + "z",
       {"u"},
       "invalid hex in hash: invalid byte: U+007A 'z'"},
      {file,
       "x",
       std::string(64, 'A'),
       {"u"},
       "invalid hex in hash: invalid byte: U+0041 'A' (hashes are written in lower case)"},
      {file, "x", kH2, {}, "at least one URL required"},
      {file,
       "x",
       kH2,
       {"https://a", "https://b\ny " + kH},
       "URL \"https://b\\ny " + kH + "\" cannot be stored in a .fetch file: it holds a line break"},
      {file, "x", kH2, {"  "}, "URL \"  \" cannot be stored in a .fetch file: it is empty"},
      {file,
       "x",
       kH2,
       {"#frag"},
       "URL \"#frag\" cannot be stored in a .fetch file: it starts with \"#\""},
      {file, "zlib", kH2, {"u"}, file + ": entry \"zlib\" already exists"},
      {tmp / "broken.fetch",
       "x",
       kH2,
       {"u"},
       "parse existing " + (tmp / "broken.fetch") + ": " + (tmp / "broken.fetch") +
           ":1: expected '<name> <hash>', got \"zlib\""},
  };
  for (const Case& c : cases) {
    auto r = append_entry(c.file, c.name, c.hash, c.urls);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The rows share these two files, so one comparison after the loop covers all of them.
  EXPECT_EQ(*read_file(file), old);
  EXPECT_EQ(*read_file(tmp / "broken.fetch"), "zlib\n");

  // A directory cannot be read, which counts as empty content, so this call passes all the checks
  // and fails at the open for writing.
  auto dir = append_entry(tmp.path(), "x", kH2, {"u"});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "open " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace yot::fetch
