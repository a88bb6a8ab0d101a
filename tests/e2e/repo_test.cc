// External repositories end to end, on one small project: the repository
// `r` is the output of //:r, which unpacks a tarball pinned in r.fetch and
// adds a recipe x.do; //:top copies a file of @r//:x. Re-pinning r.fetch
// must reach everything built from the repository in one build; wildcards
// and discovery in the repository stay in it; a fetch that fails is
// reported as the repository's failure. Generated headers read through an
// out link are here too: they are the other way a file changes under a
// build.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kRepoRecipe = R"sh(#!/bin/sh
set -e
yot unar "$(yot fetch r.fetch src)" "$YOT_OUT"
cat > "$YOT_OUT/x.do" <<'EOF'
#!/bin/sh
cp "$YOT_T_ROOT/data.txt" "$YOT_OUT/data.txt"
EOF
chmod +x "$YOT_OUT/x.do"
)sh";

constexpr std::string_view kTopRecipe = R"sh(#!/bin/sh
set -e
cp "$(yot need @r//:x)/data.txt" "$YOT_OUT/data.txt"
)sh";

class RepoTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "repo r //:r\n");
    write_recipe("r.do", kRepoRecipe);
    write_recipe("top.do", kTopRecipe);
  }

  // Packs a repository tree whose data.txt holds `data` (plus a package
  // with a recipe of its own) and pins it in r.fetch.
  void pin(const std::string& data) {
    const std::string dir = scratch() + "/src-" + data;
    const std::string tarball = scratch() + "/" + data + ".tar.gz";
    ASSERT_TRUE(make_dirs(dir + "/sub").has_value());
    ASSERT_TRUE(write_text(dir + "/data.txt", data + "\n"));
    ASSERT_TRUE(write_text(dir + "/sub/y.do", "#!/bin/sh\necho y > \"$YOT_OUT/y\"\n"));
    ASSERT_EQ(::chmod((dir + "/sub/y.do").c_str(), 0755), 0);
    ASSERT_TRUE(write_text(scratch() + "/manifest", "data.txt\nsub/y.do\n"));
    RunResult ar =
        run({"ar", "-o", tarball, "-T", scratch() + "/manifest", "-C", dir}, {.cwd = scratch()});
    ASSERT_EQ(ar.code(), 0) << ar.err;
    auto hash = hash_file(tarball);
    ASSERT_TRUE(hash.has_value());
    pin_hash(*hash, tarball);
  }
  void pin_hash(const std::string& hash, const std::string& tarball) {
    write("r.fetch", "src " + hash + "\nfile://" + tarball + "\n");
  }

  static bool write_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
  }
};

// A new pin reaches the targets built from the repository, which do not
// declare anything of it themselves, in the very build that notices it:
// building one target, and building everything at once, where the
// repository's target is rebuilt beside its dependents.
TEST_F(RepoTest, APinChangeReachesEverythingBuiltFromTheRepository) {
  pin("one");
  RunResult r = run({"build", "//:top"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/top/data.txt"), "one\n");

  // The repository's target is a recorded dependency of its targets.
  r = run({"query", "deps", "@r//:x"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "@r//:x\n  //:r\n");

  pin("two");
  r = run({"build", "//:top"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/top/data.txt"), "two\n");
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");

  for (const std::string data : {"three", "four", "five"}) {
    pin(data);
    r = run({"build", "//..."});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read(".yot-out/top/data.txt"), data + "\n");
    r = run({"build", "//:top"});
    EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n") << data;
  }
}

// A wildcard or a discovery that names the repository walks the
// repository's tree with its recipes, never the project's.
TEST_F(RepoTest, WildcardsAndDiscoveryStayInTheRepository) {
  pin("one");
  RunResult r = run({"query", "targets", "@r"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "@r//:x\n@r//sub:y\n");
  r = run({"query", "targets", "@r//sub"});
  EXPECT_EQ(r.out, "@r//sub:y\n");

  for (const char* word : {"@r//...", "@r//:...", "@r//sub/..."}) {
    r = run({"build", "-v", word});
    ASSERT_EQ(r.code(), 0) << word << "\n" << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("//:top"))) << word;
    EXPECT_FALSE(exists(std::string(kVariantDir) + "/top")) << word;
  }
  EXPECT_EQ(read(".yot-out/@r/sub/y/y"), "y\n");
  EXPECT_EQ(read(".yot-out/@r/x/data.txt"), "one\n");

  r = run({"build", "@r/..."});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "yot: bad target \"@r/...\": missing // after @repo\n");
  r = run({"build", "@nope//..."});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "yot: discover @nope//...: unknown repo \"nope\"\n");
}

// A repository that cannot be fetched is every dependent target's failure,
// under its own name, and its fetch runs (and is reported) once.
TEST_F(RepoTest, AFailedFetchIsTheRepositorysFailureReportedOnce) {
  pin("one");
  pin_hash(hash_bytes("other bytes"), scratch() + "/one.tar.gz");
  RunResult r = run({"build", "//:top", "@r//:x", "@r//sub:y"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, Not(HasSubstr("no recipe")));
  EXPECT_THAT(r.err, HasSubstr("  @r//:x: repo \"r\": fetch failed: recipe " + real_root() +
                               "/r.do failed: exit status 1\n"));
  EXPECT_THAT(r.err, HasSubstr("  @r//sub:y: repo \"r\": fetch failed: recipe "));
  size_t mismatches = 0;
  for (size_t at = r.err.find("hash mismatch"); at != std::string::npos;
       at = r.err.find("hash mismatch", at + 1)) {
    ++mismatches;
  }
  EXPECT_EQ(mismatches, 1u) << r.err;
}

constexpr std::string_view kGenRecipe = R"sh(#!/bin/sh
set -e
cp "$(yot src gen.h.in)" "$YOT_OUT/gen.h"
)sh";

// Reads the generated header through the out link, as a compiler given
// -I"$g" would, and declares it through a depfile.
constexpr std::string_view kObjectRecipe = R"sh(#!/bin/sh
set -e
g=$(yot need :gen.h)
cat "$g/gen.h" > "$YOT_OUT/main.o"
printf 'main.o: %s/gen.h\n' "$g" > main.d
yot src-depfile main.d
echo run >> "$YOT_ROOT/object-runs"
)sh";

// A generated file read through its out link is recorded with the content
// the build gave it, not with a hash taken while the link still pointed
// at the old tree, so the build after the one that follows an edit finds
// nothing to do.
TEST_F(RepoTest, AGeneratedHeaderIsRecordedWithItsNewContent) {
  write_recipe("gen.h.do", kGenRecipe);
  write_recipe("main.o.do", kObjectRecipe);
  write("gen.h.in", "#define V 1\n");
  ASSERT_EQ(run({"build", "//:main.o"}).code(), 0);
  write("gen.h.in", "#define V 2\n");
  RunResult r = run({"build", "//:main.o"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/main.o/main.o"), "#define V 2\n");
  r = run({"build", "//:main.o"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");
  EXPECT_EQ(read("object-runs"), "run\nrun\n");
}

}  // namespace
}  // namespace yot::e2e
