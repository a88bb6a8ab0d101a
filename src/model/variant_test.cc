/*
 * Checks how a variant gets its values and its string form: from a map, from the environment, and
 * by overriding an existing variant. The table tests build one variant per row and compare both
 * the joined string and the key list, because the string alone does not show which keys were kept.
 * YOT_TEST_BOARD serves as the key without a built-in default, and CC as a key that is not part of
 * the variant.
 */
#include "model/variant.h"

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace yot {

using testing_util::ScopedEnv;
namespace {

const std::vector<std::string> kDefaultKeys = {"YOT_OS", "YOT_ARCH", "YOT_MODE"};

TEST(VariantTest, MakeTakesValuesThenBuiltInDefaults) {
  struct Case {
    std::vector<std::string> keys;
    ConfigMap values;
    std::string want;
  };
  // The last row has a value but no keys: the key list alone decides the pairs, so the result is
  // empty.
  const Case cases[] = {
      {kDefaultKeys, {}, "linux-x64-debug"},
      {kDefaultKeys, {{"YOT_OS", "arm64"}, {"OTHER", "x"}}, "arm64-x64-debug"},
      {kDefaultKeys, {{"YOT_MODE", ""}}, "linux-x64-debug"},  // empty: the default
      {{"YOT_MODE", "YOT_OS"}, {}, "debug-linux"},            // key order, not map order
      {{"YOT_OS", "YOT_TEST_BOARD"}, {}, "linux-"},
      {{"YOT_TEST_BOARD"}, {{"YOT_TEST_BOARD", "rpi"}}, "rpi"},
      {{}, {{"YOT_OS", "arm64"}}, ""},
  };
  for (const Case& c : cases) {
    Variant v = Variant::make(c.keys, c.values);
    EXPECT_EQ(v.str(), c.want);
    EXPECT_EQ(v.keys(), c.keys);
  }
}

TEST(VariantTest, ComputeReadsSetNonEmptyEnvironment) {
  ScopedEnv os("YOT_OS", "arm64");
  ScopedEnv arch("YOT_ARCH", "");
  ScopedEnv mode("YOT_MODE", nullptr);
  ScopedEnv board("YOT_TEST_BOARD", nullptr);
  // Only YOT_OS has a usable value; the empty YOT_ARCH and the YOT_MODE given as null both have to
  // end at their defaults.
  EXPECT_EQ(Variant::compute(kDefaultKeys).str(), "arm64-x64-debug");
  EXPECT_EQ(Variant::compute({"YOT_OS", "YOT_TEST_BOARD"}).str(), "arm64-");
}

TEST(VariantTest, PairsKeysAndDir) {
  Variant v = Variant::make(kDefaultKeys, {{"YOT_ARCH", "riscv"}});
  EXPECT_EQ(v.pairs(), (std::vector<Variant::Pair>{
                           {"YOT_OS", "linux"}, {"YOT_ARCH", "riscv"}, {"YOT_MODE", "debug"}}));
  EXPECT_TRUE(v.is_key("YOT_ARCH"));
  EXPECT_FALSE(v.is_key("CC"));
  EXPECT_FALSE(v.is_key(""));
  EXPECT_EQ(v.dir("/p/.yot"), "/p/.yot/v/linux-riscv-debug");
  // A trailing slash on the base must not double the separator.
  EXPECT_EQ(v.dir("/p/.yot/"), "/p/.yot/v/linux-riscv-debug");

  Variant none;
  EXPECT_EQ(none.str(), "");
  EXPECT_TRUE(none.keys().empty());
  EXPECT_FALSE(none.is_key("YOT_OS"));
}

TEST(VariantTest, With) {
  const Variant base = Variant::make(kDefaultKeys, {});
  struct Case {
    ConfigMap overrides;
    std::string want;
  };
  const Case cases[] = {
      {{}, "linux-x64-debug"},
      {{{"YOT_MODE", "release"}}, "linux-x64-release"},
      {{{"YOT_MODE", ""}}, "linux-x64-"},
      {{{"CC", "clang"}}, "linux-x64-debug"},
      {{{"YOT_OS", "mac"}, {"YOT_ARCH", "arm"}, {"CC", "clang"}}, "mac-arm-debug"},
  };
  for (const Case& c : cases) {
    Variant v = base.with(c.overrides);
    EXPECT_EQ(v.str(), c.want);
    // Still the same three keys, so CC was dropped rather than appended.
    EXPECT_EQ(v.keys(), kDefaultKeys);
  }
  // The variant is a value: deriving one leaves the original as it was.
  EXPECT_EQ(base.str(), "linux-x64-debug");
  EXPECT_EQ(base.pairs()[2].val, "debug");
  // An override equal to the current value gives an equal variant, as equality compares the pairs.
  EXPECT_EQ(base.with({{"YOT_MODE", "debug"}}), base);
  EXPECT_FALSE(base.with({{"YOT_MODE", "release"}}) == base);
}

}  // namespace
}  // namespace yot
