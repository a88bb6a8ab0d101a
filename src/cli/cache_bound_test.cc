#include "cli/cache_bound.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::TempDir;

// Past the limit the least recently used files go, reads and writes alike
// counting as use, until 90% of the limit is left.
TEST(CacheBoundTest, EvictsTheLeastRecentlyUsedDownToNinetyPercent) {
  TempDir dir;
  const std::string kb(1000, 'x');
  dir.write("old", kb);
  dir.write("a.tmp.1.2", kb);  // a writer's temporary file: not counted
  auto bound = CacheBound::start(dir.path(), 4000);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  CacheBound& b = **bound;
  EXPECT_EQ(b.files(), 1u);
  EXPECT_EQ(b.bytes(), 1000u);
  for (std::string name : {"b", "c", "d"}) {
    dir.write(name, kb);
    b.stored("/" + name, 1000);
  }
  b.used("/old");  // now b is the least recently used
  dir.write("e", kb);
  b.stored("/e", 1000);
  b.wait_within_limit();
  // 5000 bytes > 4000: down to 3600, so b and c go.
  EXPECT_EQ(b.bytes(), 3000u);
  EXPECT_EQ(b.files(), 3u);
  EXPECT_EQ(b.evicted(), 2u);
  EXPECT_FALSE(path_exists(dir / "b"));
  EXPECT_FALSE(path_exists(dir / "c"));
  for (const char* kept : {"old", "d", "e", "a.tmp.1.2"}) EXPECT_TRUE(path_exists(dir / kept));
  // A file written again counts its new size once.
  b.stored("/e", 500);
  EXPECT_EQ(b.bytes(), 2500u);
}

}  // namespace
}  // namespace yot
