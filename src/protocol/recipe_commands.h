// The recipe commands: one table that says, for every command a recipe can
// run or send, how its payload and reply are laid out on the wire and how
// the help banner shows it. The engine's dispatch, the recipe-side client
// and the banner all read it, so a new command is one row here, its
// handler in the engine, and, only when its arguments need more than the
// generic forms below, a few lines on the recipe side.
//
// Payloads are raw bytes without escaping; 0x1E separates a target from
// what follows it and 0x1F separates list items (base/separators.h).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/config.h"

namespace yot {

enum class RecipeCommandId {
  kNeed,
  kNeedTool,
  kNeedSubmit,
  kNeedAwait,
  kSrc,
  kSrcDepfile,
  kSrcGlob,
  kForward,
  kForwardSrc,
  kForwardSrcGlob,
  kConfigGet,
  kConfigSet,
  kSkip,
  kVar,
  kVarRecursive,
  kBuildId,
  kFetch,
  kFetchInline,
  kTest,
  kRun,
};

// How a payload is laid out. The recipe side's generic forms follow from
// it: kText sends one request per argument, kTarget the same with each
// label resolved, kList one request with every argument, kNone one request
// whatever the arguments.
enum class PayloadForm {
  kNone,           // empty; the engine ignores it
  kText,           // one text as it is: a path or a pattern
  kTarget,         // one encoded target
  kList,           // items joined by 0x1F
  kTargetAndList,  // an encoded target; when items follow, 0x1E and the items joined by 0x1F
  kFileAndName,    // a file; when a name follows, a space and the name
};

// How a reply is read.
enum class ReplyForm {
  kNothing,   // nothing worth showing
  kValue,     // one text
  kValues,    // one value per item asked, joined by 0x1F (so "" is one empty value)
  kItemList,  // items joined by 0x1F; the empty reply is no items
};

// Who uses a command word.
enum class CommandSide {
  kBoth,        // typed in recipes and sent as it is
  kWireOnly,    // sent for another word (var -r sends var-r, fetch <hash> fetch-inline)
  kRecipeOnly,  // typed in recipes, sent as another command (need-tool sends need)
};

struct RecipeCommand {
  RecipeCommandId id;
  std::string_view name;
  CommandSide side;
  PayloadForm payload;
  ReplyForm reply;
  size_t min_args;               // fewer words on the recipe side print the usage
  std::string_view synopsis;     // the arguments, for the usage and the banner
  std::string_view description;  // the banner row; empty: not listed
  std::string_view listed_as;    // the word the banner shows, when not `name`
};

// The rows, written with the enumerators unqualified.
namespace recipe_table {
using enum RecipeCommandId;
using enum CommandSide;
using enum PayloadForm;
using enum ReplyForm;

inline constexpr std::string_view kNeedArgs = "[-c KEY=VAL]... <targets...> [-- args...]";
inline constexpr std::string_view kTestArgs = "[-c KEY=VAL]... <targets...>";

inline constexpr RecipeCommand kRows[] = {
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

}  // namespace recipe_table

// Every command, in banner order.
inline constexpr auto& kRecipeCommands = recipe_table::kRows;

// The row of `id`.
const RecipeCommand& recipe_command(RecipeCommandId id);
// The command the engine serves under `name` (a row not kRecipeOnly), or
// nullptr.
const RecipeCommand* find_wire_command(std::string_view name);
// The command a recipe types as `word` (a row not kWireOnly), or nullptr.
const RecipeCommand* find_typed_command(std::string_view word);

// "usage: yot <name> <synopsis>".
std::string command_usage(const RecipeCommand& c);

// The payload of the given form: `head` is the text, target or file (unused
// for kNone and kList), `items` the list, overrides, keys or name.
std::string encode_payload(PayloadForm form, std::string_view head,
                           std::span<const std::string> items = {});

// Configuration overrides: KEY=VALUE items joined by 0x1F, an item
// without "=" being a key with the empty value, a later item replacing an
// earlier one. "" gives an empty map. A value holding a newline or a
// separator fails with validate_value's message and no map.
Result<ConfigMap> parse_config_overrides(std::string_view text);

// The reply as the items its form gives.
std::vector<std::string> decode_reply(ReplyForm form, std::string_view reply);

}  // namespace yot
