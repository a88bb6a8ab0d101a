/*
 * Checks the command table and the functions built on it: both lookups against each row, the usage
 * text, reply decoding and override parsing. The functions are called directly, with no socket or
 * engine.
 */
#include "protocol/recipe_commands.h"

#include <gtest/gtest.h>

#include <set>

namespace yot {
namespace {

using Strings = std::vector<std::string>;

// A word means one command on each side, and every command has its row.
TEST(RecipeCommandsTest, TableIsConsistent) {
  std::set<std::string_view> wire, typed;
  for (const RecipeCommand& c : kRecipeCommands) {
    // Compares addresses: the lookup stops at the first row with the id, so a second row sharing
    // it fails here.
    EXPECT_EQ(&recipe_command(c.id), &c) << c.name;
    if (c.side != CommandSide::kRecipeOnly) {
      // insert() reports false for a name already in the set, which catches a word used twice on
      // this side.
      EXPECT_TRUE(wire.insert(c.name).second) << c.name;
      EXPECT_EQ(find_wire_command(c.name), &c);
    }
    if (c.side != CommandSide::kWireOnly) {
      EXPECT_TRUE(typed.insert(c.name).second) << c.name;
      EXPECT_EQ(find_typed_command(c.name), &c);
    }
  }
  // Words known to one side only must be missed by the other side's lookup.
  EXPECT_EQ(find_wire_command("need-tool"), nullptr);
  EXPECT_EQ(find_typed_command("var-r"), nullptr);
  EXPECT_EQ(find_wire_command(""), nullptr);
  EXPECT_EQ(command_usage(recipe_command(RecipeCommandId::kSrcGlob)),
            "usage: yot src-glob <patterns...>");
  // An empty synopsis leaves no trailing space.
  EXPECT_EQ(command_usage(recipe_command(RecipeCommandId::kSkip)), "usage: yot skip");
}

TEST(RecipeCommandsTest, Replies) {
  EXPECT_EQ(decode_reply(ReplyForm::kNothing, "abc"), Strings{});
  // A single value is not split, so 0x1F stays in it. The literal is in two parts because \x would
  // take the "b" as another hex digit.
  EXPECT_EQ(decode_reply(ReplyForm::kValue,
                         "a\x1f"
                         "b"),
            Strings{"a\x1f"
                    "b"});
  // One awaited build that skipped itself has an empty output directory.
  EXPECT_EQ(decode_reply(ReplyForm::kValues, ""), Strings{""});
  EXPECT_EQ(decode_reply(ReplyForm::kValues,
                         "A=1\x1f"
                         "B="),
            (Strings{"A=1", "B="}));
  // The empty reply that gave one empty value under kValues gives no items here.
  EXPECT_EQ(decode_reply(ReplyForm::kItemList, ""), Strings{});
  EXPECT_EQ(decode_reply(ReplyForm::kItemList,
                         "x\x1f"
                         "y"),
            (Strings{"x", "y"}));
}

TEST(ParseConfigOverridesTest, Cases) {
  struct Case {
    std::string text;
    ConfigMap want;
  };
  const Case cases[] = {
      {"", {}},
      {"A=1\x1f"
       "A=2",
       {{"A", "2"}}},
      {"A", {{"A", ""}}},
      {"A=x=y", {{"A", "x=y"}}},
      {"=v\x1f"
       "B=",
       {{"", "v"}, {"B", ""}}},
  };
  for (const Case& c : cases) {
    auto m = parse_config_overrides(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(*m, c.want) << c.text;
  }
  // The valid item B comes first, yet the whole call fails, with an error naming A.
  auto bad = parse_config_overrides(
      "B=ok\x1f"
      "A=x\ny");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "config A value contains unsupported newline");
}

}  // namespace
}  // namespace yot
