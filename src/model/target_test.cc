/*
 * Runs the strict parser and the package-relative resolver over tables of labels, then checks the
 * text forms, modes and directories derived from a target. Accepted labels are compared field by
 * field, refused ones mostly by their exact message, so rewording an error breaks these tests.
 * Labels that could steer a directory elsewhere go through both parsers, which must give the same
 * verdict. Where a row holds a hex escape followed by a hex digit, the literal is split so that
 * the escape ends in the right place.
 */
#include "model/target.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace yot {
namespace {

// b2sum -l 256 of "-O2", NUL, "x".
constexpr char kHashO2X[] = "02f25818465354b94ef2ec6a6344891573ced02ab9ff375055106469a679e78e";

// `args` has a default so that rows for labels without arguments can stop after the name.
struct Want {
  std::string repo, pkg, name;
  std::vector<std::string> args = {};
};

void expect_target(const Result<Target>& got, const Want& want, std::string_view input) {
  // A failed ASSERT returns from this helper only. It keeps the lines below from reading a missing
  // value, while the caller's loop goes on to its next row.
  ASSERT_TRUE(got) << quote(input) << ": " << got.error().message();
  // Comparing the fields one by one makes a failure name the part that was split wrongly.
  EXPECT_EQ(got->repo, want.repo) << quote(input);
  EXPECT_EQ(got->pkg, want.pkg) << quote(input);
  EXPECT_EQ(got->name, want.name) << quote(input);
  EXPECT_EQ(got->args, want.args) << quote(input);
}

TEST(TargetTest, ResolveTarget) {
  struct Case {
    std::string label;
    std::string pkg;
    Want want;
  };
  // The current package matters only for labels that start with neither "//" nor "@". "d:c" in "x"
  // is first joined to "x/d:c" and then split at the last colon, giving package "x/d" and name
  // "c"; in the root package no slash is added. The last colon also decides "//a:b:c", whose
  // package is "a:b". A trailing 0x1F means one empty argument, not none.
  const Case cases[] = {
      {"//a/b:c", "x", {"", "a/b", "c"}},
      {"//a/b", "x", {"", "a/b", "build"}},
      {"//:c", "x", {"", "", "c"}},
      {"//", "x", {"", "", "build"}},
      {":c", "x/y", {"", "x/y", "c"}},
      {"d:c", "x", {"", "x/d", "c"}},
      {"d", "x", {"", "x/d", "build"}},
      {"", "x", {"", "x", "build"}},
      {"", "", {"", "", "build"}},
      {":c", "", {"", "", "c"}},
      {"d:c", "", {"", "d", "c"}},
      {"d/e", "", {"", "d/e", "build"}},
      {"@r", "x", {"r", "", "build"}},
      {"@outer/inner", "x", {"outer/inner", "", "build"}},
      {"@r//a:b", "x", {"r", "a", "b"}},
      {"@r//", "x", {"r", "", "build"}},
      {"//a:b:c", "", {"", "a:b", "c"}},
      {"//a:b\x1f-O2\x1fx y", "", {"", "a", "b", {"-O2", "x y"}}},
      {":t\x1f", "p", {"", "p", "t", {""}}},
      // Harmless oddities stay as written.
      {"//a b/c+d:x~test", "", {"", "a b/c+d", "x~test"}},
      {"//.a/b..:.x", "", {"", ".a/b..", ".x"}},
      {"//a/...:...", "", {"", "a/...", "..."}},
  };
  for (const Case& c : cases) expect_target(resolve_target(c.label, c.pkg), c.want, c.label);
}

TEST(TargetTest, ParseTarget) {
  // The strict form has no defaults: each row spells out "//" and a name, and no current package
  // is involved.
  const std::pair<std::string, Want> cases[] = {
      {"//a:b", {"", "a", "b"}},
      {"//:b", {"", "", "b"}},
      {"//a:b:c", {"", "a:b", "c"}},
      {"@tools//cc:gcc\x1f-O2\x1fx", {"tools", "cc", "gcc", {"-O2", "x"}}},
      {"@a/b//p/q:n~test", {"a/b", "p/q", "n~test"}},
  };
  for (const auto& [in, want] : cases) expect_target(parse_target(in), want, in);
}

TEST(TargetTest, ParseErrors) {
  struct Case {
    std::string input;
    bool strict;  // parse_target, else resolve_target in package "x"
    std::string want;
  };
  // The first check that fails picks the message. "@r/a:b" stops at the missing "//" before its
  // colon is looked at. Arguments are split off first, so "//a:" followed by an argument still has
  // an empty name, yet the message quotes the whole input with 0x1F escaped.
  const Case cases[] = {
      {"//a", true, "invalid target \"//a\": missing ':'"},
      {"a:b", true, "invalid target \"a:b\": must start with // or @repo//"},
      {"@r", true, "invalid target \"@r\": missing // after @repo"},
      {"@r/a:b", true, "invalid target \"@r/a:b\": missing // after @repo"},
      {"@r//a\x1fz", true, "invalid target \"@r//a\\x1fz\": missing ':'"},
      {"//a:", true, "invalid target \"//a:\": empty name"},
      {"//a:\x1f"
       "arg",
       true, "invalid target \"//a:\\x1farg\": empty name"},
      {"", true, "invalid target \"\": must start with // or @repo//"},
      {"//a:", false, "invalid target \"//a:\": empty name"},
      {"d:", false, "invalid target \"d:\": empty name"},
      {"@r//a:", false, "invalid target \"@r//a:\": empty name"},
  };
  for (const Case& c : cases) {
    // In package "x" the label "d:" becomes "x/d:" internally, but the error must quote the label
    // as the user wrote it.
    auto got = c.strict ? parse_target(c.input) : resolve_target(c.input, "x");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Labels decide where request directories, locks and output links go:
// both parsers refuse any that could leave their base or alias another
// target's directory.
TEST(TargetTest, RefusesLabelsThatEscapeTheirDirectory) {
  const std::string pkg_elem = "package has a \"..\" path element";
  const std::string repo_elem = "repository has an empty, \".\" or \"..\" path element";
  struct Case {
    std::string input;
    // Empty when both parsers must accept the input.
    std::string reason;
  };
  // The NUL row passes its length of 7 explicitly, because a string built from the bare pointer
  // would end at the NUL. In "@a//b//a:b" the repository ends at the first "//", which leaves
  // "b//a" as the package.
  const Case cases[] = {
      {"//../../x:y", pkg_elem},
      {"//a/./b:c", ""},  // taken as written; stays below the base
      {"//a//b:c", ""},   // taken as written; stays below the base
      {"///etc:c", ""},   // taken as written; stays below the base
      {"//a/:c", ""},     // taken as written; stays below the base
      {"//..:c", pkg_elem},
      {"//.:c", ""},  // taken as written; stays below the base
      {"//a/..:c", pkg_elem},
      {"//a:..", "name is \".\" or \"..\""},
      {"//a:.", "name is \".\" or \"..\""},
      {"//:..", "name is \".\" or \"..\""},
      {"//a:b/c", "name contains \"/\""},
      {"//a:../../x", "name contains \"/\""},
      {"@..//a:b", repo_elem},
      {"@a/..//a:b", repo_elem},
      {"@.//a:b", repo_elem},
      {"@//a:b", ""},      // an empty repository is the project itself
      {"@a//b//a:b", ""},  // taken as written; stays below the base
      {"//a:b\nc", "NUL, newline or 0x1e byte in label"},
      {std::string("//a\0b:c", 7), "NUL, newline or 0x1e byte in label"},
      {"//a:b\x1e"
       "c",
       "NUL, newline or 0x1e byte in label"},
  };
  for (const Case& c : cases) {
    for (bool strict : {true, false}) {
      // These inputs all carry "//" at the start or after the repository, so the current package
      // plays no part and both parsers reach the same checks with the same fields.
      auto got = strict ? parse_target(c.input) : resolve_target(c.input, "");
      if (c.reason.empty()) {
        EXPECT_TRUE(got) << quote(c.input);
        // An accepted input has no error to compare.
        continue;
      }
      ASSERT_FALSE(got) << quote(c.input) << " strict=" << strict;
      EXPECT_EQ(got.error().message(), "invalid target " + quote(c.input) + ": " + c.reason);
    }
  }
  // Relative labels are checked once joined to their package.
  const std::pair<std::string, std::string> relative[] = {
      {"..", "x"}, {"../y:z", "x"}, {"a/../b", ""}, {":c", "../up"}, {"@..", "x"},
  };
  // ".." in "x" is refused as "x/..", and ":c" fails because of the package it is joined to.
  // "a/../b" is refused although it would lead back to "b": elements are not collapsed before the
  // check.
  for (const auto& [label, pkg] : relative) {
    EXPECT_FALSE(resolve_target(label, pkg)) << quote(label) << " in " << quote(pkg);
  }
  // Empty and "." elements are kept as written, as a shell's completion
  // writes them.
  struct Kept {
    std::string label, pkg;
    // A whole target, so that the comparison below covers repository and arguments too.
    Target want;
  };
  // Joining is plain concatenation: "./d:c" in "x" keeps the package "x/./d". "/abs" has a single
  // leading slash, so it counts as a relative label, and in the root package it stays as it is.
  const Kept kept[] = {
      {"d/:c", "x", {"", "x/d/", "c", {}}},    {"./d:c", "x", {"", "x/./d", "c", {}}},
      {"./a", "", {"", "./a", "build", {}}},   {"a//b", "x", {"", "x/a//b", "build", {}}},
      {"/abs", "", {"", "/abs", "build", {}}}, {":c", "x/./y", {"", "x/./y", "c", {}}},
  };
  for (const Kept& k : kept) {
    auto got = resolve_target(k.label, k.pkg);
    ASSERT_TRUE(got) << quote(k.label) << " in " << quote(k.pkg) << ": " << got.error().message();
    EXPECT_EQ(*got, k.want) << quote(k.label);
  }
  // ... and their directories stay below the base.
  EXPECT_EQ((Target{"", "x/d/", "c", {}}).target_dir("/b"), "/b/x/d/c");
  // The leading slash of the package must not restart the path at the root; joining puts it below
  // "/b".
  EXPECT_EQ((Target{"", "/abs", "c", {}}).target_dir("/b"), "/b/abs/c");
  // With no "//", everything after "@" is the repository, here "r/..". That branch returns early
  // with the name "build", so it needs its own call to the checks.
  EXPECT_EQ(resolve_target("@r/..", "").error().message(),
            "invalid target \"@r/..\": " + repo_elem);
}

TEST(TargetTest, Forms) {
  const Target t{"tools", "cc", "gcc", {"-O2", "x"}};
  EXPECT_EQ(t.encode(), "@tools//cc:gcc\x1f-O2\x1fx");
  EXPECT_EQ(t.str(), "@tools//cc:gcc[-O2,x]");
  // The arguments enter the name key as one hash, which keeps their bytes out of the directory
  // name.
  EXPECT_EQ(t.name_key(), std::string("gcc+") + kHashO2X);
  // The key writes the repository without the "@" that encode() and str() put before it.
  EXPECT_EQ(t.key(), std::string("tools//cc:gcc+") + kHashO2X);
  EXPECT_EQ(hash_args({"-O2", "x"}), kHashO2X);

  const Target plain{"", "app", "main", {}};
  EXPECT_EQ(plain.encode(), "//app:main");
  EXPECT_EQ(plain.str(), "//app:main");
  // Without arguments there is no "+" and no hash, so the name key is the plain name.
  EXPECT_EQ(plain.name_key(), "main");
  EXPECT_EQ(plain.key(), "//app:main");
  EXPECT_EQ((Target{"", "app", "main", {"a", "b"}}).str(), "//app:main[a,b]");
  EXPECT_EQ((Target{"", "", "gen", {}}).encode(), "//:gen");
}

TEST(TargetTest, EncodeParseRoundTrip) {
  // Arguments are separated by 0x1F and split off before the label is read, so commas, colons and
  // tildes inside them need no escaping. Two empty arguments encode as two trailing separators and
  // must come back as two. Package "a:b" survives because the name starts after the last colon.
  const Target cases[] = {
      {"", "", "gen", {}},
      {"", "a/b", "c~test", {"with space", "a,b", "k:v", "~x", ""}},
      {"outer/inner", "p", "n", {"", ""}},
      {"r", "a:b", "c", {"-O2"}},
  };
  for (const Target& t : cases) {
    auto got = parse_target(t.encode());
    ASSERT_TRUE(got) << quote(t.encode()) << ": " << got.error().message();
    EXPECT_EQ(*got, t) << quote(t.encode());
  }
}

TEST(TargetTest, Modes) {
  struct Case {
    std::string name;
    std::string mode, base, dot;
    std::string with_test;
  };
  // Only the last "~" counts, so "a~b~c" has mode "c" and base "a~b". "x~" has an empty mode, like
  // "lib", but its base still loses the tilde, and that is why adding a mode gives "x~test" and
  // not "x~~test".
  const Case cases[] = {
      {"lib", "", "lib", "", "lib~test"},
      {"lib~bench", "bench", "lib", ".bench", "lib~test"},
      {"lib~test", "test", "lib", ".test", "lib~test"},
      {"a~b~c", "c", "a~b", ".c", "a~b~test"},
      {"x~", "", "x", "", "x~test"},
      {"~t", "t", "", ".t", "~test"},
  };
  for (const Case& c : cases) {
    // The repository, package and argument are filled in to show that with_mode() changes nothing
    // but the name.
    Target t{"r", "p", c.name, {"arg"}};
    EXPECT_EQ(t.mode(), c.mode) << c.name;
    EXPECT_EQ(t.base_name(), c.base) << c.name;
    EXPECT_EQ(t.mode_dot_suffix(), c.dot) << c.name;
    Target m = t.with_mode("test");
    EXPECT_EQ(m, (Target{"r", "p", c.with_test, {"arg"}})) << c.name;
  }
}

TEST(TargetTest, Directories) {
  EXPECT_EQ(repo_dir(""), "");
  EXPECT_EQ(repo_dir("ext"), "@ext");
  EXPECT_EQ(repo_dir("outer/inner"), "@outer/@inner");

  EXPECT_EQ((Target{"", "lib/foo", "bar", {}}).target_dir("/b"), "/b/lib/foo/bar");
  // The base's trailing slash and the empty package both vanish when the path is joined, leaving
  // no doubled slash.
  EXPECT_EQ((Target{"", "", "gen", {}}).target_dir("/b/"), "/b/gen");
  EXPECT_EQ((Target{"ext/zlib", "src", "gen", {}}).target_dir("/b"), "/b/@ext/@zlib/src/gen");
  // A relative base gives a relative directory.
  EXPECT_EQ((Target{"", "p", "t", {"-O2", "x"}}).target_dir("out"),
            std::string("out/p/t+") + kHashO2X);
  // In a repository's root package, the name follows the "@r" directory directly.
  EXPECT_EQ((Target{"r", "", "build", {}}).out_dir("/b"), "/b/@r/build/out");
}

}  // namespace
}  // namespace yot
