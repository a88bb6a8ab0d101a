/*
 * Checks that command words resolve to the right handlers by exact match, and that the help banner
 * has its sections in order with aligned columns. The banner is tested as plain text: a helper
 * cuts out one section as a list of lines, and the tests compare the row starts, the description
 * column and the row counts. Adding, removing or reordering a listed command means updating the
 * expected rows here.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "cli/command_handlers.h"
#include "cli/recipe_commands.h"

namespace yot {
namespace {

TEST(CommandsTest, DispatchIsExact) {
  const std::pair<const char*, CommandMain> cases[] = {
      {"build", cmd_build}, {"test", cmd_test},         {"run", cmd_run},      {"query", cmd_query},
      {"var", cmd_var},     {"fetch", cmd_fetch},       {"ar", cmd_ar},        {"unar", cmd_unar},
      {"serve", cmd_serve}, {"snapshot", cmd_snapshot}, {"rcache", cmd_cache},
  };
  for (auto [name, handler] : cases) {
    const Command* c = find_command(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->handler, handler) << name;
  }
  for (const char* name : {"help", "-h", "--help", "version", "--version"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
  }
  // Near misses: other case, a trailing space, the empty word and wrong dashes. "cache" is here
  // because the handler is called cmd_cache while the command word is "rcache".
  for (const char* name : {"Build", "BUILD", "build ", "", "-help", "--Version", "cache"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(CommandsTest, BannerSections) {
  std::string b = help_banner();
  EXPECT_TRUE(
      b.starts_with("yot - Harl build system\n\nusage: yot <command> [args...]\n\ncommands:\n"));
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back(), '\n');
  // Three newlines in a row would mean two blank lines, so sections are separated by one at most.
  EXPECT_EQ(b.find("\n\n\n"), std::string::npos);
  // Each heading must be found further on than the one before, which checks presence and order in
  // a single pass.
  size_t last = 0;
  for (const char* heading : {"\ncommands:\n", "\nbuild/test flags:\n", "\nquery subcommands:\n",
                              "\ntarget syntax:\n", "\"---- recipe output: <target> ----\"",
                              "\nrecipe subcommands (available inside .do files):\n"}) {
    size_t at = b.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  // About 3.5 kB: a rough guard against a section going missing or doubling.
  EXPECT_GT(b.size(), 3000u);
  EXPECT_LT(b.size(), 4600u);
}

// The lines of the section that starts with `heading`, up to the blank line.
std::vector<std::string> section(const std::string& banner, const std::string& heading) {
  std::vector<std::string> out;
  // The newlines on both sides make the heading match a whole line, so the same words inside a
  // description are not taken for it.
  size_t pos = banner.find("\n" + heading + "\n");
  if (pos == std::string::npos) return out;
  // The 2 stands for those two newlines: for "commands:" the first row begins 9 + 2 = 11
  // characters past the match.
  pos += heading.size() + 2;
  while (pos < banner.size() && banner[pos] != '\n') {
    // This relies on every line ending in a newline. If the last one did not, npos + 1 would wrap
    // to 0 and the loop would start over from the top of the banner.
    size_t nl = banner.find('\n', pos);
    out.push_back(banner.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(CommandsTest, BannerRowsComeFromTheTablesAndAlign) {
  std::string b = help_banner();
  std::vector<std::string> rows = section(b, "commands:");
  std::vector<std::string> want_starts = {
      "  build [flags] <targets...>",
      "  test [flags] <targets...>",
      "  run <target> [args...]",
      "  query <subcommand>",
      "  var [-r] <target> <key>",
      "  fetch [-e] [-f <file.fetch>] [name]",
      "  fetch [-e] <hash> <url...>",
      "  fetch add <file.fetch> <name> <url...>",
      "  fetch hash <url...>",
      "  ar -o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]",
      "  unar [-C dir] [--strip-components=N] <archive> [out_dir]",
      "  serve [-addr] [-dir]",
      "  snapshot <push|pull>",
      "  gc [--max-size SIZE] [--max-age AGE] [--dry-run]",
      "  rcache push [-r] <targets...>",
  };
  // The loop below indexes both vectors with one counter, so a difference in length has to stop
  // the test here.
  ASSERT_EQ(rows.size(), want_starts.size());
  std::set<size_t> columns;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].starts_with(want_starts[i] + "  ")) << rows[i];
    // The search starts right after the expected left text and skips the padding, so it gives the
    // column of the description. Collecting these in a set leaves one element exactly when all
    // rows align.
    size_t col = rows[i].find_first_not_of(' ', want_starts[i].size());
    columns.insert(col);
  }
  EXPECT_EQ(columns.size(), 1u) << "descriptions start in one column";
  // The widest left texts, those of ar and unar, have 56 characters and this one has 29, so the
  // gap is 56 - 29 + 2 = 29 spaces.
  EXPECT_TRUE(rows.back().ends_with(
      "<targets...>                             push the content store and traces to the remote "
      "cache"))
      << rows.back();

  std::vector<std::string> recipe_rows =
      section(b, "recipe subcommands (available inside .do files):");
  std::vector<std::string> names;
  // Takes the word after the two-space indent: in "  need ..." the next space is at 6, so 6 - 2 =
  // 4 characters are kept. Names with several forms repeat, as "fetch" does.
  for (const std::string& r : recipe_rows) names.push_back(r.substr(2, r.find(' ', 2) - 2));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "need", "need-tool", "need-submit", "need-await", "src", "src-depfile",
                       "src-glob", "forward", "forward-src", "forward-src-glob", "config-get",
                       "config-set", "skip", "var", "build-id", "fetch", "fetch"}));
  // "-j N" is the widest flag, so only the minimum gap of two spaces follows it.
  EXPECT_NE(b.find("  -j N  run at most N recipes at once (default: CPUs + 2; also YOT_JOBS)\n"),
            std::string::npos);
  EXPECT_EQ(section(b, "query subcommands:").size(), 8u);
  EXPECT_EQ(section(b, "target syntax:").size(), 4u);
}

}  // namespace
}  // namespace yot
