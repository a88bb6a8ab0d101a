#include "cli/watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

namespace yot {
namespace {

TEST(WatchTest, RelevantEvents) {
  const struct {
    const char* path;
    uint32_t mask;
    bool relevant;
  } cases[] = {
      {"/p/src/main.c", IN_MODIFY, true},
      {"/p/src/main.c", IN_CREATE, true},
      {"/p/src/main.c", IN_DELETE, true},
      {"/p/src/main.c", IN_MOVED_FROM, true},
      {"/p/src/main.c", IN_MOVED_TO, true},
      {"/p/src", IN_DELETE_SELF, true},
      // Only the mode or times changed.
      {"/p/src/main.c", IN_ATTRIB, false},
      {"/p/src/.main.c.swx", IN_CREATE, false},
      {"/p/src/main.c~", IN_MODIFY, false},
      {"/p/src/main.c.swp", IN_MODIFY, false},
      {"/p/src/.hidden/x", IN_CREATE, true},  // only the last element counts
      {"main.c", IN_MODIFY, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relevant_event(c.path, c.mask), c.relevant) << c.path << " " << c.mask;
  }
}

}  // namespace
}  // namespace yot
