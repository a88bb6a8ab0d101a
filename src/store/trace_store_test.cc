/*
 * Exercises the trace store on a real directory, freshly made and initialised for each test. Round
 * trips check both the exact bytes on disk and the value read back, while the parsing tests place
 * file content directly with atomic_write, to reach forms the store's own writers would not
 * produce.
 */
#include "store/trace_store.h"

#include <gtest/gtest.h>

#include <string>

#include "store/atomic_fs.h"
#include "store/test_util.h"

namespace yot {
namespace {

using testing::read;
using testing::TempDir;

class TraceStoreTest : public ::testing::Test {
 protected:
  TraceStoreTest() : traces_(t_ / "store") {}
  void SetUp() override { ASSERT_TRUE(traces_.init()); }

  // Declared before traces_, whose constructor needs its path; members are built in declaration
  // order.
  TempDir t_;
  TraceStore traces_;
  const std::string key_ = std::string(64, 'c') + "";
  const std::string tree_ = std::string(64, '7');
};

TEST_F(TraceStoreTest, Layout) {
  EXPECT_EQ(testing::mode_of(t_ / "store/trace/shallow") & 0700, 0700);
  EXPECT_EQ(testing::mode_of(t_ / "store/trace/deep") & 0700, 0700);
  EXPECT_EQ(traces_.shallow_dir(), t_ / "store/trace/shallow");
  EXPECT_EQ(traces_.deep_dir(), t_ / "store/trace/deep");
  // The "cc" level is the first two digits of key_, which consists of 64 times 'c'.
  EXPECT_EQ(traces_.shallow_path(key_), t_ / "store/trace/shallow/cc/" + key_);
  EXPECT_EQ(traces_.deep_path(key_), t_ / "store/trace/deep/cc/" + key_);
}

TEST_F(TraceStoreTest, ShallowRoundTrip) {
  EXPECT_EQ(traces_.read_trace(key_), std::nullopt);
  ASSERT_TRUE(traces_.write_trace(key_, tree_));
  EXPECT_EQ(read(traces_.shallow_path(key_)), tree_ + "\n");
  EXPECT_EQ(traces_.read_trace(key_), tree_);
  std::string other(64, '8');
  // A second write under the same key replaces the first, so one key holds one tree.
  ASSERT_TRUE(traces_.write_trace(key_, other));
  EXPECT_EQ(traces_.read_trace(key_), other);
}

TEST_F(TraceStoreTest, ShallowTrimsWhiteSpaceAndAcceptsEmpty) {
  ASSERT_TRUE(atomic_write(traces_.shallow_path(key_), " \t" + tree_ + "\r\n\n"));
  EXPECT_EQ(traces_.read_trace(key_), tree_);
  // An empty file is still a trace that was found, with an empty value; only an unreadable one
  // gives nullopt.
  ASSERT_TRUE(atomic_write(traces_.shallow_path(key_), ""));
  EXPECT_EQ(traces_.read_trace(key_), "");
}

TEST_F(TraceStoreTest, DeepRoundTrip) {
  EXPECT_EQ(traces_.read_deep_trace(key_), std::nullopt);
  ASSERT_TRUE(traces_.write_deep_trace(key_, tree_, "skip"));
  EXPECT_EQ(read(traces_.deep_path(key_)), tree_ + " skip\n");
  EXPECT_EQ(traces_.read_deep_trace(key_), (DeepTrace{tree_, "skip"}));
}

TEST_F(TraceStoreTest, DeepNeedsExactlyTwoFields) {
  struct Case {
    std::string content;
    bool found;
  };
  // The contents hold one, three, zero and two fields. In the last, the tab, newline and spaces
  // between the fields count as a single separator, and the outer white space adds no field.
  const Case cases[] = {
      {tree_ + "\n", false},
      {tree_ + " s1 s2\n", false},
      {"", false},
      {"  " + tree_ + "\t\n  stamp  \n", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(atomic_write(traces_.deep_path(key_), c.content));
    auto got = traces_.read_deep_trace(key_);
    EXPECT_EQ(got.has_value(), c.found) << c.content;
    if (got) {
      EXPECT_EQ(*got, (DeepTrace{tree_, "stamp"}));
    }
  }
}

TEST_F(TraceStoreTest, KeysOfTheWrongFormAreRefused) {
  // Writing reports a malformed key as an error naming it, whereas reading returns the same
  // nullopt as for a trace that does not exist.
  EXPECT_EQ(traces_.write_trace("../x", tree_).error().message(), "invalid hash \"../x\"");
  EXPECT_EQ(traces_.write_deep_trace("ABC", tree_, "s").error().message(), "invalid hash \"ABC\"");
  EXPECT_EQ(traces_.read_trace("../x"), std::nullopt);
  EXPECT_EQ(traces_.read_deep_trace(""), std::nullopt);
}

}  // namespace
}  // namespace yot
