/*
 * Finds rows of the command table by scanning it, and uses the forms named in a row to lay out
 * payloads and to read replies. The rows found are those of the constant table itself, so they
 * stay valid for the whole run.
 */
#include "protocol/recipe_commands.h"

#include "base/separators.h"
#include "base/strings.h"
#include "protocol/payload.h"

namespace yot {

using enum PayloadForm;
using enum ReplyForm;
using enum CommandSide;
// An id without a row would reach undefined behaviour, so a new enumerator and its row must be
// added together.
const RecipeCommand& recipe_command(RecipeCommandId id) {
  for (const RecipeCommand& c : kRecipeCommands) {
    if (c.id == id) return c;
  }
  __builtin_unreachable();  // every id has a row
}

const RecipeCommand* find_wire_command(std::string_view name) {
  for (const RecipeCommand& c : kRecipeCommands) {
    if (c.side != kRecipeOnly && c.name == name) return &c;
  }
  return nullptr;
}

const RecipeCommand* find_typed_command(std::string_view word) {
  for (const RecipeCommand& c : kRecipeCommands) {
    if (c.side != kWireOnly && c.name == word) return &c;
  }
  return nullptr;
}

std::string command_usage(const RecipeCommand& c) {
  std::string out = "usage: yot ";
  out += c.name;
  if (!c.synopsis.empty()) {
    out += ' ';
    out += c.synopsis;
  }
  return out;
}

std::string encode_payload(PayloadForm form, std::string_view head,
                           std::span<const std::string> items) {
  std::string out;
  switch (form) {
    case kNone: break;
    case kText:
    case kTarget: out = head; break;
    case kList: out = join(items, kUnitSepText); break;
    case kTargetAndList:
      out = head;
      if (!items.empty()) {
        out += kRecordSep;
        out += join(items, kUnitSepText);
      }
      break;
    case kFileAndName:
      out = head;
      // An empty name counts as none and leaves no trailing space; items after the first are
      // ignored.
      if (!items.empty() && !items[0].empty()) {
        out += ' ';
        out += items[0];
      }
      break;
  }
  return out;
}

Result<ConfigMap> parse_config_overrides(std::string_view text) {
  ConfigMap overrides;
  // Without this, split_all would give one empty item, and the map an entry under the empty key.
  if (text.empty()) return overrides;
  for (std::string_view item : split_all(text, kUnitSep)) {
    // The cut is at the first "=", so "A=x=y" sets A to "x=y".
    CutResult kv = cut(item, '=');
    TRY(validate_value(kv.before, kv.after));
    overrides[std::string(kv.before)] = std::string(kv.after);
  }
  return overrides;
}

std::vector<std::string> decode_reply(ReplyForm form, std::string_view reply) {
  switch (form) {
    case kNothing: return {};
    case kValue: return {std::string(reply)};
    case kValues: {
      std::vector<std::string> values;
      // split_all rather than split_list: an empty reply must stay one empty value, so that values
      // still line up with the items asked for.
      for (std::string_view v : split_all(reply, kUnitSep)) values.emplace_back(v);
      return values;
    }
    case kItemList: return split_list(reply, kUnitSep);
  }
  return {};
}

}  // namespace yot
