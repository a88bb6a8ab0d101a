// The input caches across a link that moves within one engine's life, as a
// request's out link does when the request is rebuilt: what was hashed
// through the link before it moved is never served for the new content.
#include "engine/input_caches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_util.h"
#include "store/hash.h"

namespace yot {
namespace {

using testing_util::TempDir;

class InputCachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("tree-cache/old/gen.h", "old\n");
    dir.write("tree-cache/new/gen.h", "new\n");
    dir.write("tree-cache/new/more.h", "more\n");
    caches.set_moving_dirs({dir.path()});
    point_out_at("old");
  }
  void point_out_at(const std::string& tree) {
    std::string out = dir.path() + "/out";
    (void)::unlink(out.c_str());
    ASSERT_EQ(::symlink((dir.path() + "/tree-cache/" + tree).c_str(), out.c_str()), 0);
  }

  TempDir dir;
  InputCaches caches;
};

TEST_F(InputCachesTest, AFileThroughAMovedLinkIsHashedAgain) {
  const std::string header = dir.path() + "/out/gen.h";
  EXPECT_EQ(caches.hash_file(header).value(), hash_bytes("old\n"));
  point_out_at("new");
  EXPECT_EQ(caches.hash_file(header).value(), hash_bytes("new\n"));
  // A path the link cannot resolve fails with an error naming it.
  auto missing = caches.hash_file(dir.path() + "/out/none.h");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find(dir.path() + "/out/none.h"), std::string::npos);
}

TEST_F(InputCachesTest, AGlobThroughAMovedLinkIsEvaluatedAgain) {
  const std::string pattern = dir.path() + "/out/*.h";
  auto before = caches.eval_glob(pattern);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->paths, std::vector<std::string>{dir.path() + "/out/gen.h"});
  point_out_at("new");
  auto after = caches.eval_glob(pattern);
  ASSERT_TRUE(after.has_value());
  // The matches keep the name the pattern gave them.
  EXPECT_EQ(after->paths,
            (std::vector<std::string>{dir.path() + "/out/gen.h", dir.path() + "/out/more.h"}));
  EXPECT_NE(after->hash, before->hash);
}

TEST(InputCachesLinkTest, AGlobHashesLinksToDirectoriesAndDanglingLinksByTheirText) {
  // A ** pattern lists such links as matches; hashing them by content
  // failed the glob ("read .../alias: is a directory").
  TempDir dir;
  dir.write("src/real/a.c", "a\n");
  const std::string src = dir.path() + "/src";
  ASSERT_EQ(::symlink("real", (src + "/alias").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (src + "/dead").c_str()), 0);
  InputCaches caches;
  auto first = caches.eval_glob(src + "/**");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->paths,
            (std::vector<std::string>{src + "/alias", src + "/dead", src + "/real/a.c"}));
  // A link that leads elsewhere is a changed input.
  ASSERT_EQ(::unlink((src + "/dead").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (src + "/dead").c_str()), 0);
  InputCaches fresh;
  auto second = fresh.eval_glob(src + "/**");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->paths, first->paths);
  EXPECT_NE(second->hash, first->hash);
}

}  // namespace
}  // namespace yot
