#include "protocol/recipe_commands.h"

#include "base/separators.h"
#include "base/strings.h"
#include "protocol/payload.h"

namespace yot {
namespace {

using enum RecipeCommandId;
using enum PayloadForm;
using enum ReplyForm;
using enum CommandSide;

constexpr std::string_view kNeedArgs = "[-c KEY=VAL]... <targets...> [-- args...]";
constexpr std::string_view kTestArgs = "[-c KEY=VAL]... <targets...>";

constexpr RecipeCommand kCommands[] = {
    {kNeed, "need", kBoth, kTargetAndList, kValue, 0, kNeedArgs,
     "build targets, print their output directories", ""},
    {kNeedTool, "need-tool", kRecipeOnly, kTargetAndList, kValue, 0, kNeedArgs,
     "like need, for build-time tools: host YOT_OS/YOT_ARCH, YOT_MODE=release", ""},
    {kNeedSubmit, "need-submit", kBoth, kTargetAndList, kValue, 0, kNeedArgs,
     "start builds now, print their build ids", ""},
    {kNeedAwait, "need-await", kBoth, kList, kValues, 1, "<id...>",
     "wait for submitted builds, print their output directories", ""},
    {kSrc, "src", kBoth, kText, kValue, 0, "<paths...>", "declare source files, print their paths",
     ""},
    {kSrcDepfile, "src-depfile", kBoth, kText, kNothing, 1, "<file>",
     "declare the sources listed in a compiler depfile", ""},
    {kSrcGlob, "src-glob", kBoth, kText, kItemList, 1, "<patterns...>",
     "declare a glob, print the matching files", ""},
    {kForward, "forward", kBoth, kTarget, kValue, 0, "<targets...>",
     "need targets and pass them on to dependents", ""},
    {kForwardSrc, "forward-src", kBoth, kText, kNothing, 0, "<paths...>",
     "declare sources that dependents inherit", ""},
    {kForwardSrcGlob, "forward-src-glob", kBoth, kText, kItemList, 1, "<patterns...>",
     "declare a glob that dependents inherit", ""},
    {kConfigGet, "config-get", kBoth, kList, kValues, 1, "[-e] <key[=default]...>",
     "read configuration values", ""},
    {kConfigSet, "config-set", kBoth, kList, kNothing, 0, "<KEY=VAL...>",
     "set configuration for the targets needed after it", ""},
    {kSkip, "skip", kBoth, kNone, kNothing, 0, "", "declare that the recipe produces no output",
     ""},
    {kVar, "var", kBoth, kTargetAndList, kValue, 2, "[-r] [-e] <target> <key...>",
     "read variables published by a target", ""},
    {kVarRecursive, "var-r", kWireOnly, kTargetAndList, kValue, 0, "", "", ""},
    {kBuildId, "build-id", kBoth, kNone, kValue, 0, "",
     "print an identifier of the inputs declared so far", ""},
    {kFetch, "fetch", kBoth, kFileAndName, kItemList, 0, "[-e] [-f <file.fetch>] [name]",
     "fetch entries from a file, print their paths", ""},
    {kFetchInline, "fetch-inline", kWireOnly, kList, kValue, 0, "[-e] <hash> <url...>",
     "inline fetch, print the content-store blob path", "fetch"},
    {kTest, "test", kBoth, kTargetAndList, kValue, 0, kTestArgs, "", ""},
    {kRun, "run", kBoth, kTargetAndList, kValue, 0, kTestArgs, "", ""},
};

}  // namespace

std::span<const RecipeCommand> recipe_commands() { return kCommands; }

const RecipeCommand& recipe_command(RecipeCommandId id) {
  for (const RecipeCommand& c : kCommands) {
    if (c.id == id) return c;
  }
  __builtin_unreachable();  // every id has a row
}

const RecipeCommand* find_wire_command(std::string_view name) {
  for (const RecipeCommand& c : kCommands) {
    if (c.side != kRecipeOnly && c.name == name) return &c;
  }
  return nullptr;
}

const RecipeCommand* find_typed_command(std::string_view word) {
  for (const RecipeCommand& c : kCommands) {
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
  if (text.empty()) return overrides;
  for (std::string_view item : split_all(text, kUnitSep)) {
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
      for (std::string_view v : split_all(reply, kUnitSep)) values.emplace_back(v);
      return values;
    }
    case kItemList: return split_list(reply, kUnitSep);
  }
  return {};
}

}  // namespace yot
