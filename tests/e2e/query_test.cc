// `yot query` and `yot var` end to end: usage texts and exit statuses, every
// subcommand on built and never-built requests, the staleness reasons, and
// variables read directly, recursively and shell-quoted (also from inside a
// recipe).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Closes both the general usage text and the error for an unknown subcommand. The tests compare
// those texts byte for byte, so the order of the names and the final newline count.
constexpr std::string_view kSubcommands =
    "subcommands: targets, stale, deps, rdeps, info, config, recipe, store\n";

// Kept as a constant because InfoListsWhatWasRecorded hashes this exact text to get the expected
// input hash of g/a.do. The recipe that is written and the text that is hashed must stay the same
// bytes.
constexpr std::string_view kDiamondTop =
    "#!/bin/sh\nyot need :b > /dev/null\nyot need :c > /dev/null\n";

// Each test writes recipes into a project with an empty configuration, builds some of them and
// compares what a query prints in full. v() and stamp() lead to the recorded state of a request,
// so expected texts can be put together from it. abs() gives the form in which paths are printed.
class QueryTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  // The path is relative to the project: v("g/a/stamp") is ".yot/v/linux-x64-debug/g/a/stamp". The
  // default is the variant these tests get when neither YOT_MODE nor YOT_ARCH is set. A request
  // built in another variant needs it passed here.
  std::string v(std::string_view rel, std::string_view variant = "linux-x64-debug") const {
    return fmt::format(".yot/v/{}/{}", variant, rel);
  }
  std::string abs(std::string_view rel) const { return fmt::format("{}/{}", real_root(), rel); }
  // A failed build is recorded with the error output of yot, but the test goes on, so the queries
  // after it may fail as a consequence. Read the first failure first.
  void build(const std::string& label, const RunOptions& opts = {}) {
    RunResult r = run({"build", label}, opts);
    EXPECT_EQ(r.code(), 0) << label << "\n" << r.err;
  }
  // Runs a query that must succeed with nothing on standard error.
  std::string query(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    // args starts with the subcommand and must not be empty, since args[0] names the query in the
    // failure messages.
    std::vector<std::string> all{"query"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run(all, opts);
    EXPECT_EQ(r.code(), 0) << args[0] << "\n" << r.err;
    // A note or warning on standard error fails here even when the answer is right. Tests that
    // expect one call run() themselves.
    EXPECT_EQ(r.err, "") << args[0];
    return r.out;
  }
  // The value of the first line of a request file that starts with `word `.
  std::string field(std::string_view file, std::string_view word) const {
    std::string text = read(file);
    // The space belongs to the prefix, so a longer first word that merely begins with `word` does
    // not match.
    std::string prefix = std::string(word) + " ";
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      // On a last line without a newline, nl is npos and the length is far too large. substr()
      // cuts it at the end of the text, and the step below then ends the loop.
      std::string line = text.substr(pos, nl - pos);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    // A missing line gives a text that shows up in the failed comparison instead of ending the
    // test with an exception.
    return "<none>";
  }
  // Takes a request directory such as "g/a", in the default variant only, and gives the first line
  // of its stamp file. Without a newline, find() returns npos and the whole text is taken.
  std::string stamp(std::string_view rel) const {
    std::string s = read(v(rel) + "/stamp");
    return s.substr(0, s.find('\n'));
  }

  // A diamond: a needs b and c, which both need d, which reads d.txt.
  void write_diamond() {
    write("g/d.txt", "d1\n");
    // One need after the other, so the recorded order is fixed.
    write_recipe("g/a.do", kDiamondTop);
    write_recipe("g/b.do", "#!/bin/sh\nyot need :d > /dev/null\n");
    write_recipe("g/c.do", "#!/bin/sh\nyot need :d > /dev/null\n");
    // The output is the content of d.txt, so an edit of that file gives d another output when it
    // is built again.
    write_recipe("g/d.do", "#!/bin/sh\ncat \"$(yot src d.txt)\" > \"$YOT_OUT/d\"\n");
    // Not part of the diamond: a second way to d that building a does not touch. A test can build
    // it in another variant to get a dependent there.
    write_recipe("g/x.do", "#!/bin/sh\nyot need :d > /dev/null\n");
  }
};

// No case has a recipe or a build behind its labels, so each answer must come from the arguments
// alone. The usage text is the same whether asked for or not; only the exit status differs, 0 with
// -h or --help and 1 without a subcommand.
TEST_F(QueryTest, UsageAndUnknownSubcommands) {
  const std::string usage =
      "usage: yot query <subcommand> [args...]\n\n" + std::string(kSubcommands);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"query"}, 1, usage},
      {{"query", "-h"}, 0, usage},
      {{"query", "--help", "stale"}, 0, usage},
      {{"query", "list"},
       1,
       "yot query: unknown subcommand \"list\"\n" + std::string(kSubcommands)},
      {{"query", "Stale"},
       1,
       "yot query: unknown subcommand \"Stale\"\n" + std::string(kSubcommands)},
      {{"query", "info", "-c"}, 1, "yot: missing value for -c\n"},
      {{"query", "info", "-c", "K=a\nb", "//a:b"},
       1,
       "yot: config K value contains unsupported newline\n"},
      {{"query", "info", "//a:b:"}, 1, "yot: invalid target \"//a:b:\": empty name\n"},
  };
  // Three wrong counts for each subcommand: no target, two targets, and a -c that takes K=V as its
  // value and so leaves no target. The subcommands targets and store are not in this list.
  for (const char* sub : {"stale", "deps", "rdeps", "info", "config", "recipe"}) {
    std::string text = fmt::format("yot: usage: yot query {} [-c KEY=VAL]... <target>\n", sub);
    cases.push_back({{"query", sub}, 1, text});
    cases.push_back({{"query", sub, "//a:b", "//c:d"}, 1, text});
    cases.push_back({{"query", sub, "-c", "K=V"}, 1, text});
  }
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.code(), c.code) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    // Usage and errors go to standard error, even when help was asked for, so nothing may reach
    // standard output.
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST_F(QueryTest, NeverBuiltRequests) {
  write_diamond();
  EXPECT_EQ(query({"stale", "//g:a"}), "stale: no prior build\n");
  EXPECT_EQ(query({"info", "//g:a"}), "not built\n");
  EXPECT_EQ(query({"config", "//g:a"}), "not built (no config info available)\n");
  EXPECT_EQ(query({"rdeps", "//g:a"}), "");
  // The warning on standard error would fail query(), so this one is run directly. The exit status
  // is still 0, and the request itself is printed as the root of the tree.
  RunResult r = run({"query", "deps", "//g:a"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.out, "//g:a\n");
  EXPECT_EQ(r.err, "warning: //g:a has not been built; dependency info may be incomplete\n");
  // Relative labels resolve against the working directory's package.
  r = run({"query", "deps", ":a"}, {.cwd = "g"});
  EXPECT_EQ(r.out, "//g:a\n");
}

TEST_F(QueryTest, DepsAndRdepsOfADiamond) {
  write_diamond();
  // Building a also builds b, c and d through their needs, so all four have records in the debug
  // variant afterwards.
  build("//g:a");
  // Another variant's dependent is not this variant's reverse dependency.
  build("//g:x", {.env = {"YOT_MODE=release"}});
  // The children stand in the order of the needs, two spaces deeper per level. d is reached
  // through b and again through c, and its second line is marked as a repeat.
  EXPECT_EQ(query({"deps", "//g:a"}),
            "//g:a\n"
            "  //g:b\n"
            "    //g:d\n"
            "  //g:c\n"
            "    //g:d (see above)\n");
  EXPECT_EQ(query({"deps", "//g:d"}), "//g:d\n");
  EXPECT_EQ(query({"rdeps", "//g:d"}), "//g:b\n//g:c\n");
  EXPECT_EQ(query({"rdeps", "//g:b"}), "//g:a\n");
  EXPECT_EQ(query({"rdeps", "//g:a"}), "");
  // Every variant is scanned; one not the engine's shows.
  EXPECT_EQ(query({"rdeps", "//g:d"}, {.env = {"YOT_MODE=release"}}), "//g:x\n");
  // The environment above made release the engine's own variant, so x stood there without a note.
  // With -c the engine stays in debug and only the request asked about is in release, so the same
  // dependent now names its variant.
  EXPECT_EQ(query({"rdeps", "-c", "YOT_MODE=release", "//g:d"}),
            "//g:x (variant linux-x64-release)\n");
  // A configuration context shows in the request's display form.
  EXPECT_EQ(query({"deps", "-c", "K=V", "//g:d"}), "//g:d {K=V}\n");
}

// A build-time tool needed with need-tool is built in the host's release
// variant only: queries of it find it there, and the requests that need it
// name that variant.
TEST_F(QueryTest, TargetsBuiltOnlyInOtherVariants) {
  write("h/grammar.y", "g\n");
  write_recipe("h/lemon.do", "#!/bin/sh\necho tool > \"$YOT_OUT/lemon\"\n");
  write_recipe("h/parse.c.do",
               "#!/bin/sh\nset -e\nyot src grammar.y > /dev/null\n"
               "yot need-tool :lemon > /dev/null\necho c > \"$YOT_OUT/parse.c\"\n");
  // Only parse.c is asked for, and in debug; lemon gets built on the way, in release. That gives
  // the split between variants that the rest of the test queries.
  build("//h:parse.c");
  const std::string release = "linux-x64-release";
  // stamp() reads the debug variant, where lemon has no stamp, so the file is read with its
  // variant named. The first 12 characters are what info prints for a dependency.
  const std::string lemon_stamp = read(v("h/lemon/stamp", release)).substr(0, 12);
  const std::string note =
      "note: //h:lemon is not built in variant linux-x64-debug; showing variant "
      "linux-x64-release\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"rdeps", "//h:lemon"}, "//h:parse.c\n"},
      {{"deps", "//h:lemon"}, "//h:lemon (variant linux-x64-release)\n"},
      {{"stale", "//h:lemon"}, "not stale\n"},
      {{"config", "//h:lemon"}, "no config keys\n"},
  };
  // Each answer comes with the note on standard error, which query() would take as a failure, so
  // run() is called directly.
  for (const Case& c : cases) {
    RunResult r = run({"query", c.args[0], c.args[1]});
    EXPECT_EQ(r.code(), 0) << c.args[0];
    EXPECT_EQ(r.err, note) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  RunResult info = run({"query", "info", "//h:lemon"});
  EXPECT_EQ(info.err, note);
  EXPECT_THAT(info.out, HasSubstr("request: //h:lemon\nvariant: linux-x64-release\n"));
  // Named with its variant, nothing needs a note.
  EXPECT_EQ(query({"rdeps", "-c", "YOT_MODE=release", "//h:lemon"}), "//h:parse.c\n");
  // parse.c itself is built in debug, so there is no note. Just the line of the tool names a
  // variant, because that is the one that differs.
  EXPECT_EQ(query({"deps", "//h:parse.c"}),
            "//h:parse.c\n  //h:lemon (variant linux-x64-release)\n");
  EXPECT_THAT(query({"info", "//h:parse.c"}),
              HasSubstr("deps:\n  " + lemon_stamp + "  //h:lemon (variant linux-x64-release)\n"));

  // Built in two other variants: the note names them, the answer is for
  // the variant asked for.
  build("//h:lemon", {.env = {"YOT_ARCH=arm64", "YOT_MODE=release"}});
  // With one other variant the query switched to it; with two it does not choose. The exit status
  // stays 0 and the output is empty, as nothing is recorded as needing lemon in debug.
  RunResult r = run({"query", "rdeps", "//h:lemon"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.err,
            "note: //h:lemon is not built in variant linux-x64-debug, only in variants "
            "linux-arm64-release, linux-x64-release; name one with -c (for example -c "
            "YOT_ARCH=arm64 -c YOT_MODE=release)\n");
  EXPECT_EQ(r.out, "");
  // Built nowhere: no note.
  EXPECT_EQ(query({"rdeps", "//h:none"}), "");
}

// The steps build on one another: each removes or changes one recorded file or source, and the
// state left by one step is the start of the next. Moving a step changes the reason that is
// expected after it.
TEST_F(QueryTest, StaleReasons) {
  write_diamond();
  build("//g:a");
  EXPECT_EQ(query({"stale", "//g:a"}), "not stale\n");
  EXPECT_EQ(query({"stale", ":d"}, {.cwd = "g"}), "not stale\n");

  // out is a symbolic link, which is why unlink() can remove it; the directory it leads to stays.
  // If the removal fails, the test stops here, since the following answers would mean nothing.
  ASSERT_EQ(::unlink((root() + "/" + v("g/a/out")).c_str()), 0);
  EXPECT_EQ(query({"stale", "//g:a"}), "stale: output missing\n");
  build("//g:a");

  ASSERT_EQ(::unlink((root() + "/" + v("g/d/stamp")).c_str()), 0);
  // Every source below b is as its deep trace records: the next build
  // takes that hit without asking for d.
  EXPECT_EQ(query({"stale", "//g:b"}), "not stale\n");
  // Without the deep trace, b is judged by its direct dependencies, and d has had no stamp since
  // the step before.
  ASSERT_EQ(::unlink((root() + "/" + v("g/b/buildinfo-deep")).c_str()), 0);
  EXPECT_EQ(query({"stale", "//g:b"}), "stale: dep not built: //g:d\n");
  EXPECT_EQ(query({"stale", "//g:d"}), "stale: no prior build\n");
  // d.txt has not changed, so d gets the same stamp as before. b matches its record again without
  // being built itself.
  build("//g:d");
  EXPECT_EQ(query({"stale", "//g:b"}), "not stale\n");

  write("g/d.txt", "d2\n");
  EXPECT_EQ(query({"stale", "//g:d"}), "stale: source changed: " + abs("g/d.txt") + "\n");
  // b's own inputs are unchanged; d's stamp is what it recorded until d
  // is rebuilt.
  EXPECT_EQ(query({"stale", "//g:b"}), "not stale\n");
  // Now d has a new stamp while b still records the old one. This is the moment at which the edit
  // of d.txt first shows in b.
  build("//g:d");
  EXPECT_EQ(query({"stale", "//g:b"}), "stale: dep changed: //g:d\n");

  ASSERT_EQ(::unlink((root() + "/g/d.txt").c_str()), 0);
  EXPECT_EQ(query({"stale", "//g:d"}), "stale: source missing: " + abs("g/d.txt") + "\n");

  // d.txt is still missing from the step before, yet the answer is about the build info. Without
  // the record there is no list of sources that could be checked.
  ASSERT_EQ(::unlink((root() + "/" + v("g/d/buildinfo")).c_str()), 0);
  EXPECT_EQ(query({"stale", "//g:d"}), "stale: no build info\n");
}

// The recorded value of K is 1 throughout, from the build below; the queries vary only what K is
// now. The second half does the same for a glob, whose set of matches changes while the file
// matched before stays as it is.
TEST_F(QueryTest, ConfigurationAndGlobs) {
  write_recipe("k/k.do", "#!/bin/sh\nyot config-get K=D > \"$YOT_OUT/k\"\n");
  write_recipe("k/none.do", "#!/bin/sh\ntrue\n");
  write_recipe("k/glob.do", "#!/bin/sh\nyot src-glob '*.txt' > \"$YOT_OUT/g\"\n");
  write("k/one.txt", "1");
  build("//k:k", {.env = {"K=1"}});
  build("//k:none");
  build("//k:glob");
  EXPECT_EQ(query({"config", "//k:k"}, {.env = {"K=1"}}), "K = 1  (default: D)\n");
  // The "now" part appears when the current value differs from the recorded one: absent for 1,
  // shown for 2. In the next query -c K=3 wins over K=2 from the environment, and with K unset the
  // recipe's default D is the current value.
  EXPECT_EQ(query({"config", "//k:k"}, {.env = {"K=2"}}), "K = 1  (default: D)  (now: 2)\n");
  EXPECT_EQ(query({"config", "-c", "K=3", "//k:k"}, {.env = {"K=2"}}),
            "K = 1  (default: D)  (now: 3)\n");
  EXPECT_EQ(query({"config", "//k:k"}, {.unset = {"K"}}), "K = 1  (default: D)  (now: D)\n");
  EXPECT_EQ(query({"config", "//k:none"}), "no config keys\n");

  EXPECT_EQ(query({"stale", "//k:k"}, {.env = {"K=1"}}), "not stale\n");
  EXPECT_EQ(query({"stale", "//k:k"}, {.env = {"K=2"}}),
            "stale: config changed: K (\"1\" -> \"2\")\n");
  // The new value is x"y. Values are printed between double quotes, so a quote inside one is
  // escaped with a backslash.
  EXPECT_EQ(query({"stale", "-c", "K=x\"y", "//k:k"}, {.env = {"K=1"}}),
            "stale: config changed: K (\"1\" -> \"x\\\"y\")\n");

  EXPECT_EQ(query({"stale", "//k:glob"}), "not stale\n");
  // one.txt is untouched and no source is edited: a new file that matches the pattern is enough to
  // make the request stale.
  write("k/two.txt", "2");
  EXPECT_EQ(query({"stale", "//k:glob"}), "stale: glob changed: " + abs("k/*.txt") + "\n");
}

// The hashes of sources are computed here from the contents, so info is checked against an
// independent value. The tree and glob hashes are read back from the buildinfo file, so for them
// the test shows only that info prints what was recorded.
TEST_F(QueryTest, InfoListsWhatWasRecorded) {
  write_diamond();
  write("i/in.txt", "in\n");
  write("i/fwd.txt", "fwd\n");
  // Kept in a variable because the same text is needed again for the expected hash of the recipe
  // file.
  const std::string recipe = R"sh(#!/bin/sh
set -e
yot src in.txt > /dev/null
yot forward-src fwd.txt
yot src-glob '*.txt' > /dev/null
yot config-get K=D > /dev/null
yot need //g:d > /dev/null
yot forward //g:c > /dev/null
echo x > "$YOT_OUT/x"
)sh";
  write_recipe("i/full.do", recipe);
  // K differs from its default D, so the expected line shows both. The query below runs without
  // K=1 in its environment and still prints 1, the recorded value.
  build("//i:full", {.env = {"K=1"}});
  build("//g:a");
  const std::string bi = v("i/full/buildinfo");
  // The line of a glob begins with its hash, 64 characters long, with more text after it. info
  // prints the first 12 characters.
  std::string glob_hash = field(bi, "glob").substr(0, 64);
  auto short_hash = [](std::string_view content) { return hash_bytes(content).substr(0, 12); };
  // A recipe file is executable: its input hash covers the bit.
  auto recipe_hash = [](std::string_view content) {
    // For an executable file, "x " and the content's hash are hashed once more. For the plain text
    // files the content's hash is used directly, as short_hash does.
    return hash_bytes("x " + hash_bytes(content)).substr(0, 12);
  };
  // Sources and dependencies stand in the order in which the recipe asked for them, and the recipe
  // file comes last among the sources. What was passed on with forward-src or forward is marked.
  EXPECT_EQ(query({"info", "//i:full"}),
            "request: //i:full\n"
            "variant: linux-x64-debug\n"
            "stamp: " +
                stamp("i/full") +
                "\n"
                "out: " +
                abs(v("i/full/out")) +
                "\n"
                "tree-hash: " +
                field(bi, "tree-hash") +
                "\n"
                "sources:\n"
                "  " +
                short_hash("in\n") + "  " + abs("i/in.txt") +
                "\n"
                "  " +
                short_hash("fwd\n") + "  " + abs("i/fwd.txt") +
                " (forward)\n"
                "  " +
                recipe_hash(recipe) + "  " + abs("i/full.do") +
                "\n"
                "deps:\n"
                "  " +
                stamp("g/d").substr(0, 12) +
                "  //g:d\n"
                "  " +
                stamp("g/c").substr(0, 12) +
                "  //g:c (forward)\n"
                "globs:\n"
                "  " +
                glob_hash.substr(0, 12) + "  " + abs("i/*.txt") +
                "\n"
                "configs:\n"
                "  K = 1 (default: D)\n");
  EXPECT_EQ(stamp("i/full").size(), 64u);

  // Empty sections print nothing, not even their heading.
  EXPECT_EQ(query({"info", "//g:a"}),
            "request: //g:a\n"
            "variant: linux-x64-debug\n"
            "stamp: " +
                stamp("g/a") +
                "\n"
                "out: " +
                abs(v("g/a/out")) +
                "\n"
                "tree-hash: " +
                field(v("g/a/buildinfo"), "tree-hash") +
                "\n"
                "sources:\n"
                "  " +
                recipe_hash(kDiamondTop) + "  " + abs("g/a.do") +
                "\n"
                "deps:\n"
                "  " +
                stamp("g/b").substr(0, 12) +
                "  //g:b\n"
                "  " +
                stamp("g/c").substr(0, 12) + "  //g:c\n");
}

// For x.y the search goes from the exact name to the default for the extension .y, then to the
// plain default, each default first in the package and then at the root. The star marks the recipe
// taken, and paths after it are listed too. exact.do is no candidate for this name.
TEST_F(QueryTest, RecipeSearch) {
  write_recipe("r/default.do", "#!/bin/sh\ntrue\n");
  write_recipe("r/exact.do", "#!/bin/sh\ntrue\n");
  RunResult r = run({"query", "recipe", "//r:x.y"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "recipe: " + abs("r/default.do") +
                       "\n"
                       "stem:   x.y\n"
                       "search paths (checked in order):\n"
                       "    " +
                       abs("r/x.y.do") +
                       "\n"
                       "    " +
                       abs("r/default.y.do") +
                       "\n"
                       "    " +
                       abs("default.y.do") +
                       "\n"
                       "  * " +
                       abs("r/default.do") +
                       "\n"
                       "    " +
                       abs("default.do") + "\n");
  // The exact recipe wins although r/default.do exists as well. There is no stem line, since no
  // default recipe was used, and a name without a dot has no default.<extension> candidates.
  r = run({"query", "recipe", ":exact"}, {.cwd = "r"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_THAT(
      r.out, HasSubstr("recipe: " + abs("r/exact.do") + "\nsearch paths (checked in order):\n  * " +
                       abs("r/exact.do") + "\n    " + abs("r/default.do") + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("stem:")));

  // Finding no recipe is an answer of the query, so the text goes to standard output and standard
  // error stays empty. The exit status is 1 all the same.
  r = run({"query", "recipe", "//n:x"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "no recipe for //n:x\nsearch paths tried:\n  " + abs("n/x.do") + "\n  " +
                       abs("n/default.do") + "\n  " + abs("default.do") + "\n");
}

// Packages are taken as written: "d/" (as a shell's directory completion
// writes it) and "./d" name the directory d below the current package;
// ".." elements are refused.
TEST_F(QueryTest, LabelsAsAShellCompletesThem) {
  write_recipe("x/d/c.do", "#!/bin/sh\necho hi > \"$YOT_OUT/f\"\n");
  struct Case {
    std::string label;
    std::string cwd;
  };
  // Three spellings of one request: two relative to x and one from the root. Each must find the
  // same recipe and put its output at the same path.
  for (const Case& c : std::vector<Case>{{"d/:c", "x"}, {"./d:c", "x"}, {"//x/d/:c", ""}}) {
    SCOPED_TRACE(c.label);
    RunResult r = run({"query", "recipe", c.label}, {.cwd = c.cwd});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_THAT(
        r.out, HasSubstr("recipe: " + abs("x/d/c.do") + "\nsearch paths (checked in order):\n  * " +
                         abs("x/d/c.do") + "\n"));
    r = run({"build", c.label}, {.cwd = c.cwd});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read(".yot-out/x/d/c/f"), "hi\n");
  }
  // Seen from x, this path would lead back to the existing x/d, so the refusal is about the ".."
  // itself and not about a missing directory.
  RunResult r = run({"query", "recipe", "../x/d:c"}, {.cwd = "x"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "yot: invalid target \"../x/d:c\": package has a \"..\" path element\n");
}

// Two requests with variables, where a needs b. Both set L, to "a b" and "b c", so a recursive
// read must join them and drop the repeated b: "a b c". K holds the build mode, so its value tells
// which variant was read.
class VarTest : public QueryTest {
 protected:
  // The base SetUp comes first because it writes the configuration the build below runs with.
  // Building a also builds b, both in debug.
  void SetUp() override {
    QueryTest::SetUp();
    write_recipe("v/b.do", "#!/bin/sh\nprintf 'L: b c\\n' > \"$YOT_OUT/yot.vars\"\n");
    write_recipe("v/a.do", R"sh(#!/bin/sh
set -e
yot need :b > /dev/null
m=$(yot config-get YOT_MODE)
printf 'K: v-%s\nQ: it'"'"'s\nL: a b\n' "$m" > "$YOT_OUT/yot.vars"
)sh");
    build("//v:a");
  }
};

TEST_F(VarTest, PrintsValues) {
  // This request has a recipe but is not built, so it has no yot.vars. A direct read of it is an
  // error, while with -r a missing file counts as having no values, even for a label without a
  // recipe.
  write_recipe("v/never.do", "#!/bin/sh\ntrue\n");
  const std::string usage = "usage: yot var [-r] [-e] [-c KEY=VAL]... <target> <key...>";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // One key prints its bare value and several print KEY=value, but with -r the values stay bare,
  // one per line. With -e the key is printed in each case and the value is quoted for the shell:
  // it's becomes 'it'"'"'s'. A key that is not set gives an empty value and status 0. Options may
  // also stand after the target.
  const Case cases[] = {
      {{"//v:a", "K"}, 0, "v-debug\n", ""},
      {{"//v:a", "MISSING"}, 0, "\n", ""},
      {{"-e", "//v:a", "MISSING"}, 0, "MISSING=''\n", ""},
      {{"//v:a", "-e", "Q"}, 0, "Q='it'\"'\"'s'\n", ""},
      {{"//v:a", "K", "Q", "NO"}, 0, "K=v-debug\nQ=it's\nNO=\n", ""},
      {{"-r", "//v:a", "L"}, 0, "a b c\n", ""},
      {{"-r", "//v:a", "L", "K"}, 0, "a b c\nv-debug\n", ""},
      {{"-r", "-e", "//v:a", "L", "K"}, 0, "L='a b c'\nK='v-debug'\n", ""},
      {{"-r", "//v:never", "K"}, 0, "\n", ""},
      {{"-r", "//nothing:here", "K"}, 0, "\n", ""},
      {{"//v:never", "K"},
       1,
       "",
       "yot: open " + abs(v("v/never/out")) + "/yot.vars: no such file or directory\n"},
      {{"-e", "//v:never", "K"},
       1,
       "",
       "yot: open " + abs(v("v/never/out")) + "/yot.vars: no such file or directory\n"},
      {{"//v:a"}, 1, "", "yot: " + usage + "\n"},
      {{"-c", "K=V", "//v:a"}, 1, "", "yot: " + usage + "\n"},
      {{"-r", "-e"}, 1, "", "yot: " + usage + "\n"},
      {{"//v:a", "K", "-c"}, 1, "", "yot: missing value for -c\n"},
      {{"-h"}, 0, "", usage + "\n"},
      {{"//v:a", "K", "--help"}, 0, "", usage + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"var"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.code(), c.code) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // Relative labels resolve against the working directory's package.
  RunResult r = run({"var", ":a", "K"}, {.cwd = "v"});
  EXPECT_EQ(r.out, "v-debug\n");
}

// The debug build from SetUp and this release build exist side by side, and reading one must not
// give the values of the other.
TEST_F(VarTest, VariantKeysSelectTheVariant) {
  build("//v:a", {.env = {"YOT_MODE=release"}});
  RunResult r = run({"var", "-c", "YOT_MODE=release", "//v:a", "K"});
  EXPECT_EQ(r.out, "v-release\n");
  r = run({"var", "//v:a", "K"});
  EXPECT_EQ(r.out, "v-debug\n");
}

// The recipe collects everything in one file, which is compared at the end. The calls without a
// key fail, so each has `|| echo` after it to keep set -e from ending the recipe, and 2>&1 puts
// the message into the file. side itself is built in debug; only what it reads after config-set
// comes from release.
TEST_F(VarTest, InsideARecipe) {
  write_recipe("v/side.do", R"sh(#!/bin/sh
set -e
yot need :a > /dev/null
{
  yot var -r -e :a L K
  yot var -e :a K Q
  yot var -e -r :a L
  yot var :a 2>&1 || echo "status $?"
  yot var -r :a 2>&1 || echo "status $?"
  # A variant key set in the session selects the variant of later reads.
  yot config-set YOT_MODE=release
  yot need :a > /dev/null
  yot var :a K
  yot var -r :nothing K
} > "$YOT_OUT/out"
)sh");
  build("//v:side");
  // The last "out" is the file the recipe wrote. The usage text has no -c here, unlike the one
  // outside a recipe, and the empty last line is the answer for :nothing.
  EXPECT_EQ(read(".yot-out/v/side/out"),
            "L='a b c'\nK='v-debug'\n"
            "K='v-debug'\nQ='it'\"'\"'s'\n"
            "L='a b c'\n"
            "yot: usage: yot var [-r] [-e] <target> <key...>\nstatus 1\n"
            "yot: usage: yot var [-r] [-e] <target> <key...>\nstatus 1\n"
            "v-release\n"
            "\n");
}

}  // namespace
}  // namespace yot::e2e
