// Cache decisions and the state they leave on disk: what -v reports for
// each way a request is reused or rebuilt, configuration values, early
// cut-off through unchanged stamps, skipped recipes, list targets, and the
// exact files of a request, the content store and the traces.
#include <dirent.h>
#include <gmock/gmock.h>

#include <algorithm>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;

// Every file below a directory, as paths relative to it, sorted.
void walk_files(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_DIR) {
      walk_files(dir + "/" + name, sub, out);
    } else {
      out->push_back(sub);
    }
  }
  ::closedir(d);
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  walk_files(dir, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

class CacheTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  std::string v(std::string_view rel) const { return fmt::format("{}/{}", kVariantDir, rel); }
  RunResult build_v(const std::string& label, const RunOptions& opts = {}) {
    RunResult r = run({"build", "-v", label}, opts);
    r.err = without_durations(r.err);
    return r;
  }
};

TEST_F(CacheTest, VerboseReportsEachDecision) {
  write_recipe("x/y.do", R"sh(#!/bin/sh
set -e
a=$(yot src a.txt)
b=$(yot src b.txt)
cat "$a" "$b" > "$YOT_OUT/both"
)sh");
  write("x/a.txt", "a1\n");
  write("x/b.txt", "b1\n");
  const std::string a = real_root() + "/x/a.txt";
  const std::string kOutputRestored =
      "yot: cache hit //x:y (output restored)\nok  (1 cached, T), no recipe ran\n";

  struct Step {
    std::string what;
    std::function<void()> change;
    std::string err;
    std::string both;
  };
  const Step steps[] = {
      {"first", [] {},
       kNoSnapshot + "yot: build //x:y: no prior build\nok  (1 built, T), 1 recipe ran in all\n",
       "a1\nb1\n"},
      {"unchanged", [] {}, "yot: deep trace hit //x:y\nok  (1 cached, T), no recipe ran\n",
       "a1\nb1\n"},
      {"edit", [&] { write("x/a.txt", "a2\n"); },
       "yot: rebuild //x:y: source changed: " + a +
           "\nyot: build //x:y: cache miss\nok  (1 built, T), 1 recipe ran in all\n",
       "a2\nb1\n"},
      // Back to inputs built before: the shallow trace names that tree.
      {"revert", [&] { write("x/a.txt", "a1\n"); },
       "yot: trace hit //x:y: source changed: " + a + "\nok  (1 cached, T), no recipe ran\n",
       "a1\nb1\n"},
      // Two sources changed: only the first in recorded order is named.
      {"both",
       [&] {
         write("x/a.txt", "a3\n");
         write("x/b.txt", "b3\n");
       },
       "yot: rebuild //x:y: source changed: " + a +
           "\nyot: build //x:y: cache miss\nok  (1 built, T), 1 recipe ran in all\n",
       "a3\nb3\n"},
      // The out link is re-created from the tree that is still stored.
      {"out link gone", [&] { ASSERT_EQ(::unlink((root() + "/" + v("x/y/out")).c_str()), 0); },
       kOutputRestored, "a3\nb3\n"},
      // Even without the tree cache: the tree is rebuilt from the content store.
      {"tree cache gone", [&] { ASSERT_TRUE(remove_all(root() + "/.yot/tree-cache")); },
       kOutputRestored, "a3\nb3\n"},
      {"recipe edited",
       [&] {
         write_recipe("x/y.do",
                      "#!/bin/sh\nset -e\ncat \"$(yot src a.txt)\" > \"$YOT_OUT/both\"\n");
       },
       "yot: rebuild //x:y: source changed: " + real_root() +
           "/x/y.do\nyot: build //x:y: cache miss\nok  (1 built, T), 1 recipe ran in all\n",
       "a3\n"},
  };
  for (const Step& s : steps) {
    s.change();
    RunResult r = build_v("//x:y");
    EXPECT_EQ(r.code(), 0) << s.what;
    EXPECT_EQ(r.err, s.err) << s.what;
    EXPECT_EQ(read(".yot-out/x/y/both"), s.both) << s.what;
    EXPECT_THAT(link_text(v("x/y/out")), ::testing::StartsWith("../../../../tree-cache/"))
        << s.what;
  }
}

TEST_F(CacheTest, ANewMoreSpecificRecipeTakesOver) {
  write_recipe("r/default.do", "#!/bin/sh\necho generic > \"$YOT_OUT/f\"\n");
  const std::string specific = real_root() + "/r/t.do";
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string err;
    std::string f;
  };
  const Step steps[] = {
      {"first", [] {},
       kNoSnapshot + "yot: build //r:t: no prior build\nok  (1 built, T), 1 recipe ran in all\n",
       "generic\n"},
      {"added", [&] { write_recipe("r/t.do", "#!/bin/sh\necho specific > \"$YOT_OUT/f\"\n"); },
       "yot: rebuild //r:t: source changed: " + specific +
           "\nyot: build //r:t: cache miss\nok  (1 built, T), 1 recipe ran in all\n",
       "specific\n"},
      {"unchanged", [] {}, "yot: deep trace hit //r:t\nok  (1 cached, T), no recipe ran\n",
       "specific\n"},
      {"removed", [&] { ASSERT_EQ(::unlink((root() + "/r/t.do").c_str()), 0); },
       "yot: rebuild //r:t: source changed: " + specific +
           "\nyot: build //r:t: cache miss\nok  (1 built, T), 1 recipe ran in all\n",
       "generic\n"},
      // The trace of the specific recipe's build exists, but the build info
      // at hand was made by the generic one: it must not be reused.
      {"added again",
       [&] { write_recipe("r/t.do", "#!/bin/sh\necho specific > \"$YOT_OUT/f\"\n"); },
       "yot: rebuild //r:t: source changed: " + specific +
           "\nyot: build //r:t: cache miss\nok  (1 built, T), 1 recipe ran in all\n",
       "specific\n"},
  };
  for (const Step& s : steps) {
    s.change();
    RunResult r = build_v("//r:t");
    EXPECT_EQ(r.code(), 0) << s.what;
    EXPECT_EQ(r.err, s.err) << s.what;
    EXPECT_EQ(read(".yot-out/r/t/f"), s.f) << s.what;
  }
}

TEST_F(CacheTest, ConfigurationValuesAreInputs) {
  write_recipe("c/t.do", "#!/bin/sh\nyot config-get CC=dflt > \"$YOT_OUT/cc\"\n");
  struct Step {
    std::string what;
    std::vector<std::string> env;
    std::vector<std::string> unset;
    std::string config;  // .yot.config
    std::string err;
    std::string cc;
  };
  const std::string changed =
      "yot: rebuild //c:t: config changed: CC\nyot: build //c:t: cache miss\n"
      "ok  (1 built, T), 1 recipe ran in all\n";
  const std::string same = "yot: deep trace hit //c:t\nok  (1 cached, T), no recipe ran\n";
  const Step steps[] = {
      // Nothing set anywhere: the recipe's default.
      {"default",
       {},
       {"CC"},
       "",
       kNoSnapshot + "yot: build //c:t: no prior build\nok  (1 built, T), 1 recipe ran in all\n",
       "dflt\n"},
      {"same", {}, {"CC"}, "", same, "dflt\n"},
      // The project's default beats the recipe's.
      {"project", {}, {"CC"}, "config CC=tcc\n", changed, "tcc\n"},
      // The engine's environment beats both.
      {"exported", {"CC=gcc"}, {}, "config CC=tcc\n", changed, "gcc\n"},
      {"exported again", {"CC=gcc"}, {}, "config CC=tcc\n", same, "gcc\n"},
      // An empty variable counts as unset.
      {"empty",
       {"CC="},
       {},
       "config CC=tcc\n",
       "yot: trace hit //c:t: config changed: CC\nok  (1 cached, T), no recipe ran\n",
       "tcc\n"},
  };
  for (const Step& s : steps) {
    write(".yot.config", s.config);
    RunResult r = build_v("//c:t", {.env = s.env, .unset = s.unset});
    EXPECT_EQ(r.code(), 0) << s.what;
    EXPECT_EQ(r.err, s.err) << s.what;
    EXPECT_EQ(read(".yot-out/c/t/cc"), s.cc) << s.what;
  }
  // The recorded default and value.
  EXPECT_THAT(read(v("c/t/buildinfo")), HasSubstr("\nconfig CC dflt\x1ftcc\n"));
}

TEST_F(CacheTest, UnchangedDependencyStampStopsTheRebuild) {
  // dep reads its input but its output does not depend on it; top copies
  // dep's output and logs each run.
  write_recipe("d/dep.do", R"sh(#!/bin/sh
set -e
f=$(yot src in.txt)
if grep -q copy "$f"; then cp "$f" "$YOT_OUT/f"; else echo constant > "$YOT_OUT/f"; fi
)sh");
  write_recipe("d/top.do", R"sh(#!/bin/sh
set -e
d=$(yot need :dep)
cp "$d/f" "$YOT_OUT/f"
echo top >> "$YOT_ROOT/log"
)sh");
  write("d/in.txt", "one\n");
  const std::string in = real_root() + "/d/in.txt";
  const std::string dep_key = "linux-x64-debug\x1e//d:dep";

  RunResult r = build_v("//d:top");
  EXPECT_EQ(r.err, kNoSnapshot +
                       "yot: build //d:top: no prior build\nyot: build //d:dep: no prior build\nok "
                       " (1 built, T), 2 recipes ran in all\n");
  r = build_v("//d:top");
  EXPECT_EQ(r.err, "yot: deep trace hit //d:top\nok  (1 cached, T), no recipe ran\n");

  // dep runs again, produces the same tree, so top is not stale: the
  // target asked for is a cache hit, and one recipe ran.
  write("d/in.txt", "two\n");
  r = build_v("//d:top");
  EXPECT_EQ(r.err, "yot: rebuild //d:dep: source changed: " + in +
                       "\nyot: build //d:dep: cache miss\nyot: cache hit //d:top\n"
                       "ok  (1 cached, T), 1 recipe ran in all\n");
  EXPECT_EQ(read("log"), "top\n");
  // Piped without -v, the counts line is as it always was.
  write("d/in.txt", "three\n");
  r = run({"build", "//d:top"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");
  EXPECT_EQ(read("log"), "top\n");

  // Now dep's output changes and top follows.
  write("d/in.txt", "copy\n");
  r = build_v("//d:top");
  EXPECT_EQ(r.err,
            "yot: rebuild //d:dep: source changed: " + in +
                "\nyot: build //d:dep: cache miss\nyot: rebuild //d:top: dep changed: " + dep_key +
                "\nyot: build //d:top: cache miss\nyot: deep trace hit //d:dep\n"
                "ok  (1 built, T), 2 recipes ran in all\n");
  EXPECT_EQ(read("log"), "top\ntop\n");
  EXPECT_EQ(read(".yot-out/d/top/f"), "copy\n");

  // A failing dependency makes its dependent stale; the dependent's recipe
  // then fails on its own need.
  write_recipe("d/dep.do", "#!/bin/sh\nexit 7\n");
  r = build_v("//d:top");
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, HasSubstr("yot: rebuild //d:top: dep failed: " + dep_key + ": recipe " +
                               real_root() + "/d/dep.do failed: exit status 7\n"));
  EXPECT_FALSE(exists(v("d/top/stamp")));
}

TEST_F(CacheTest, SkippedRecipeLeavesNoOutputAndRunsEachTime) {
  write_recipe("s/s.do", R"sh(#!/bin/sh
echo staged > "$YOT_OUT/f"
echo run >> "$YOT_ROOT/log"
yot skip
)sh");
  write_recipe("s/user.do",
               "#!/bin/sh\nset -e\nprintf '[%s]\\n' \"$(yot need :s)\" > \"$YOT_OUT/dir\"\n");

  RunResult r = build_v("//s:s");
  EXPECT_EQ(r.err, kNoSnapshot +
                       "yot: build //s:s: no prior build\nok  (1 built, T), 1 recipe ran in all\n");
  EXPECT_EQ(read(v("s/s/stamp")), "skip\n");
  EXPECT_EQ(
      read(v("s/s/buildinfo")),
      "variant_keys YOT_OS YOT_ARCH YOT_MODE\nrequest //s:s\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1f"
      "YOT_OS=linux\n");
  EXPECT_FALSE(exists(v("s/s/out")));
  // Its deep record stays, so what it read reaches its dependents.
  EXPECT_EQ(read(v("s/s/buildinfo-deep")),
            "src " + hash_bytes("x " + hash_file(real_root() + "/s/s.do").value_or("?")) + " " +
                real_root() + "/s/s.do\n");
  EXPECT_FALSE(exists(".yot-out/s/s"));
  EXPECT_EQ(files_below(real_root() + "/.yot/store/trace"), std::vector<std::string>{});
  EXPECT_EQ(files_below(real_root() + "/.yot/tree-cache"), std::vector<std::string>{});

  r = build_v("//s:s");
  EXPECT_EQ(r.err, "yot: build //s:s: cache miss\nok  (1 built, T), 1 recipe ran in all\n");
  EXPECT_EQ(read("log"), "run\nrun\n");

  // A dependent sees an empty output directory.
  r = run({"build", "//s:user"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/s/user/dir"), "[]\n");
}

TEST_F(CacheTest, ListTargetsKeepTheirStandardOutput) {
  for (const char* r : {"l/default.do", "l/default.gen.do"}) {
    write_recipe(r, "#!/bin/sh\nprintf 'a\\nb'\necho err >&2\n");
  }

  RunResult r = run({"build", "//l:list", "//l:list~gen", "//l:other"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/l/list/list"), "a\nb");
  EXPECT_EQ(read(".yot-out/l/list~gen/list"), "a\nb");
  EXPECT_FALSE(exists(".yot-out/l/other/list"));
  EXPECT_FALSE(exists(".yot-out/l/other/other"));

  // Verbose: also streamed live, and still kept.
  r = run({"build", "-v", "-f", "//l:list"});
  EXPECT_EQ(r.out, "a\nb");
  EXPECT_EQ(read(".yot-out/l/list/list"), "a\nb");

  // Nothing printed (by a more specific recipe, which takes over): no file.
  write_recipe("l/list.do", "#!/bin/sh\ntrue\n");
  r = run({"build", "//l:list"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(files_below(real_root() + "/" + v("l/list/out")), std::vector<std::string>{});
}

TEST_F(CacheTest, OnDiskStateOfABuiltRequest) {
  write_recipe("p/t.do", "#!/bin/sh\nset -e\ncp \"$(yot src in.txt)\" \"$YOT_OUT/copy\"\n");
  write("p/in.txt", "content\n");
  ASSERT_EQ(run({"build", "//p:t"}).code(), 0);

  const std::string in_hash = hash_bytes("content\n");
  // An executable file's input hash covers its execute bit.
  const std::string do_hash = hash_bytes(
      "x " + hash_bytes("#!/bin/sh\nset -e\ncp \"$(yot src in.txt)\" \"$YOT_OUT/copy\"\n"));
  const std::string manifest = "copy " + in_hash + " -\n";
  const std::string tree = hash_bytes(manifest);
  const std::string hh = tree.substr(0, 2);
  const std::string root = real_root();

  // Without forwarded inputs the stamp is the tree hash.
  EXPECT_EQ(read(v("p/t/stamp")), tree + "\n");
  EXPECT_EQ(read(v("p/t/buildinfo")),
            "variant_keys YOT_OS YOT_ARCH YOT_MODE\n"
            "request //p:t\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux\n"
            "src " +
                in_hash + " " + root + "/p/in.txt\nsrc " + do_hash + " " + root +
                "/p/t.do\ntree-hash " + tree + "\n");
  EXPECT_EQ(read(v("p/t/buildinfo-deep")),
            "src " + in_hash + " " + root + "/p/in.txt\nsrc " + do_hash + " " + root + "/p/t.do\n");
  EXPECT_EQ(read(v("p/t/lock")), "");
  EXPECT_EQ(link_text(v("p/t/out")), "../../../../tree-cache/" + hh + "/" + tree);
  EXPECT_EQ(read(".yot/tree-cache/" + hh + "/" + tree + "/copy"), "content\n");
  EXPECT_EQ(read(".yot/store/cas/tree/" + hh + "/" + tree), manifest);
  EXPECT_EQ(read(".yot/store/cas/blob/" + in_hash.substr(0, 2) + "/" + in_hash), "content\n");

  // One shallow and one deep trace, both naming the tree.
  std::vector<std::string> shallow = files_below(root + "/.yot/store/trace/shallow");
  std::vector<std::string> deep = files_below(root + "/.yot/store/trace/deep");
  ASSERT_EQ(shallow.size(), 1u);
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(shallow[0].size(), 2 + 1 + 64u);
  EXPECT_EQ(shallow[0].substr(0, 2), shallow[0].substr(3, 2));
  EXPECT_EQ(read(".yot/store/trace/shallow/" + shallow[0]), tree + "\n");
  EXPECT_EQ(read(".yot/store/trace/deep/" + deep[0]), tree + " " + tree + "\n");

  // The request directory holds nothing else.
  EXPECT_EQ(files_below(root + "/" + v("p/t")),
            (std::vector<std::string>{"buildinfo", "buildinfo-deep", "lock", "out", "stamp"}));
}

}  // namespace
}  // namespace yot::e2e
