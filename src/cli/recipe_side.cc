/*
 * Turns a recipe's subcommand and its words into requests to the engine and prints the replies on
 * standard output. Control enters at run_recipe_command, which checks the words, then takes a
 * handler from kCustom by command id or falls back to run_generic, which is driven by the
 * command's payload and reply forms. Target labels are resolved and encoded on this side before
 * they are sent. The handlers share only the client connection and the stdout buffer. A bad word
 * or a failed request ends the process through fatal, so code after such a check can use the
 * result.
 */
#include "cli/recipe_side.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/separators.h"
#include "base/strings.h"
#include "cli/fetch_commands.h"
#include "cli/project.h"
#include "cli/target_args.h"
#include "model/target.h"

namespace yot {
namespace {

constexpr std::string_view kNeedUsage = "usage: yot need [-c KEY=VAL]... <targets...> [-- args...]";

// Output goes through one buffer flushed at exit (fatal flushes it too), so
// a recipe's `$(yot need ...)` costs one write.
void print_line(std::string_view text) {
  // Written by length, since a string_view need not end in a NUL byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// The words of a need-style command, sorted by role: labels still unresolved, KEY=VAL specs
// already validated, and the words after "--" untouched.
struct NeedArgs {
  std::vector<std::string> targets;
  std::vector<std::string> overrides;
  std::vector<std::string> trailing;
};

// Splits in one pass: "-c K=V //a:b -- -c x" gives the override K=V, the target //a:b and the
// trailing words "-c" and "x". Nothing after the first "--" is read as an option.
NeedArgs split_need_args(const std::vector<std::string>& args) {
  NeedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.trailing.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "-c") {
      if (i + 1 >= args.size()) fatal(kNeedUsage);
      // Takes the next word whatever it looks like, and moves i past it so that it is not also
      // read as a target.
      const std::string& spec = args[++i];
      if (auto ok = validate_config_spec(spec); !ok) fatal(ok.error());
      out.overrides.push_back(spec);
    } else {
      out.targets.push_back(a);
    }
  }
  return out;
}

// The package that labels are resolved against; an unset YOT_T_PKG counts as the empty package.
std::string current_pkg() {
  const char* pkg = std::getenv("YOT_T_PKG");
  return pkg == nullptr ? "" : pkg;
}

// Ends the process on a label that does not resolve, so callers get a valid target without
// checking.
Target resolve_client_label(std::string_view label) {
  auto t = resolve_target(label, current_pkg());
  if (!t) fatalf("bad target {}: {}", quote(label), t.error().message());
  return std::move(*t);
}

std::string resolve_client_target(std::string_view label) {
  return resolve_client_label(label).encode();
}

// Sets the mode on the resolved target before encoding, so the caller's mode applies whatever the
// label says.
std::string resolve_client_target_mode(std::string_view label, std::string_view mode) {
  return resolve_client_label(label).with_mode(mode).encode();
}

// The encoded target with the trailing "--" arguments as its arguments.
std::string with_trailing(std::string encoded, const std::vector<std::string>& trailing) {
  // The separator goes before each argument, so an empty argument still adds one, and no trailing
  // arguments leave the encoded target unchanged.
  for (const std::string& a : trailing) {
    encoded += kUnitSep;
    encoded += a;
  }
  return encoded;
}

// Encodes all labels before the first request, so a bad label ends the command with nothing asked
// of the engine. The same trailing arguments and overrides go with each target.
int need_with(RecipeClient& c, NeedArgs a) {
  std::vector<std::string> encoded;
  encoded.reserve(a.targets.size());
  for (const std::string& label : a.targets) {
    encoded.push_back(with_trailing(resolve_client_target(label), a.trailing));
  }
  // One request per target, all sent at once over the connection: the
  // engine builds them in parallel.
  for (auto& r : c.call_all(RecipeCommandId::kNeed, encoded, a.overrides)) {
    // Lines printed for earlier replies are already in the buffer and still come out when a later
    // one is fatal.
    if (!r) fatal(r.error());
    print_line(*r);
  }
  return 0;
}

int client_need(RecipeClient& c, const std::vector<std::string>& args) {
  return need_with(c, split_need_args(args));
}

int client_need_tool(RecipeClient& c, const std::vector<std::string>& args) {
  NeedArgs a = split_need_args(args);
  // Build-time tools run on the host; an override the recipe gives for the
  // same key comes later and wins.
  a.overrides.insert(a.overrides.begin(), {"YOT_OS=linux", "YOT_ARCH=x64", "YOT_MODE=release"});
  return need_with(c, std::move(a));
}

// Unlike need, this sends one request at a time and prints the id that comes back for each target.
// A label that fails to resolve therefore stops the loop after earlier targets were already
// submitted.
int client_need_submit(RecipeClient& c, const std::vector<std::string>& args) {
  NeedArgs a = split_need_args(args);
  for (const std::string& label : a.targets) {
    auto id = c.call(RecipeCommandId::kNeedSubmit,
                     with_trailing(resolve_client_target(label), a.trailing), a.overrides);
    if (!id) fatal(id.error());
    print_line(*id);
    // Flushed per target, so a reader of the pipe sees each id at once instead of when the process
    // exits.
    std::fflush(stdout);
  }
  return 0;
}

int client_src_depfile(RecipeClient& c, const std::vector<std::string>& args) {
  if (args.size() != 1) fatal(command_usage(recipe_command(RecipeCommandId::kSrcDepfile)));
  std::string file = args[0];
  // A relative path is relative to this process's working directory, so it is made absolute here,
  // before it leaves the process.
  if (!path::is_abs(file)) {
    auto cwd = working_dir();
    if (!cwd) fatal(cwd.error());
    file = path::join(*cwd, file);
  }
  if (auto r = c.call(RecipeCommandId::kSrcDepfile, file); !r) fatal(r.error());
  return 0;
}

int client_config_get(RecipeClient& c, const std::vector<std::string>& args) {
  bool shell = false;
  std::vector<std::string> items;
  for (const std::string& a : args) {
    if (a == "-e") {
      shell = true;
    } else {
      items.push_back(a);
    }
  }
  if (items.empty()) fatal(command_usage(recipe_command(RecipeCommandId::kConfigGet)));
  // Each item is checked before the single request that carries them all.
  for (const std::string& item : items) {
    if (auto ok = validate_config_spec(item); !ok) fatal(ok.error());
  }
  auto r = c.call(RecipeCommandId::kConfigGet, "", items);
  if (!r) fatal(r.error());
  // One item prints its bare value, ready for a shell's $(...); several print as KEY=VALUE so they
  // can be told apart.
  print_key_vals(decode_reply(ReplyForm::kValues, *r), shell, items.size() == 1);
  return 0;
}

int client_config_set(RecipeClient& c, const std::vector<std::string>& args) {
  for (const std::string& item : args) {
    if (auto ok = validate_config_spec(item); !ok) fatal(ok.error());
  }
  if (auto r = c.call(RecipeCommandId::kConfigSet, "", args); !r) fatal(r.error());
  return 0;
}

// The first word that is not an option is the target and the rest are keys, so at least two are
// needed. The options -e and -r may stand anywhere among the words.
int client_var(RecipeClient& c, const std::vector<std::string>& args) {
  bool shell = false, recursive = false;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (a == "-e") {
      shell = true;
    } else if (a == "-r") {
      recursive = true;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2) fatal(command_usage(recipe_command(RecipeCommandId::kVar)));
  std::string target = resolve_client_target(words[0]);
  std::vector<std::string> keys(words.begin() + 1, words.end());
  if (recursive) {
    std::vector<std::string> items;
    for (const std::string& k : keys) {
      // The recursive form takes one key per request. Replies are gathered first and printed
      // together, so a failure on a later key prints none of the values.
      auto r = c.call(RecipeCommandId::kVarRecursive, target, std::span(&k, 1));
      if (!r) fatal(r.error());
      items.push_back(k + "=" + *r);
    }
    print_key_vals(items, shell, keys.size() == 1);
  } else if (keys.size() == 1) {
    auto r = c.call(RecipeCommandId::kVar, target, keys);
    if (!r) fatal(r.error());
    // A single key's reply is the bare value, so the key is put back in front to give
    // print_key_vals the KEY=VALUE text it splits.
    print_key_vals({keys[0] + "=" + *r}, shell, true);
  } else {
    auto r = c.call(RecipeCommandId::kVar, target, keys);
    if (!r) fatal(r.error());
    print_key_vals(decode_reply(ReplyForm::kValues, *r), shell, false);
  }
  return 0;
}

// Shared by test and run, which differ in the target's mode, the command id and the exit status.
// Targets go one after another, and a FAIL reply does not stop the later ones.
int tests_with(RecipeClient& c, const std::vector<std::string>& args, bool run) {
  NeedArgs a = split_need_args(args);
  bool any_failed = false;
  for (const std::string& label : a.targets) {
    std::string encoded = resolve_client_target_mode(label, run ? "run" : "test");
    auto r = c.call(run ? RecipeCommandId::kRun : RecipeCommandId::kTest, encoded, a.overrides);
    if (!r) fatal(r.error());
    print_line(*r);
    if (r->starts_with("FAIL")) any_failed = true;
  }
  // Only test turns a FAIL reply into exit status 1; run prints the reply and returns 0.
  return !run && any_failed ? 1 : 0;
}

int client_test(RecipeClient& c, const std::vector<std::string>& args) {
  return tests_with(c, args, false);
}

int client_run(RecipeClient& c, const std::vector<std::string>& args) {
  return tests_with(c, args, true);
}

// The file is sent as written: the engine resolves it against the
// target's package and records it as a source.
int client_fetch(RecipeClient& c, const std::vector<std::string>& args) {
  FetchArgs fa = parse_fetch_args(args);
  if (fa.missing_file) fatal("yot fetch: -f requires a file argument");
  if (fa.help) {
    write_all(STDERR_FILENO, fetch_usage());
    return 0;
  }
  if (fa.is_inline()) {
    auto r = c.call(RecipeCommandId::kFetchInline, "", fa.positional);
    if (!r) fatal(r.error());
    print_line(*r);
    return 0;
  }
  std::string file = fa.file;
  size_t next = 0;
  // Without a file option the first positional word is the file and next moves to 1, so the
  // optional name is always looked for right after it.
  if (!fa.has_file) {
    if (fa.positional.empty()) {
      write_all(STDERR_FILENO, fetch_usage());
      return 1;
    }
    file = fa.positional[next++];
  }
  std::string name = next < fa.positional.size() ? fa.positional[next] : "";
  // One name is sent even when none was given; it is then the empty string.
  auto r = c.call(RecipeCommandId::kFetch, file, std::span(&name, 1));
  if (!r) fatal(r.error());
  // A named item prints its value alone unless shell quoting is on.
  print_key_vals(decode_reply(ReplyForm::kItemList, *r), fa.shell_quote, !name.empty());
  return 0;
}

// Commands whose arguments take more than the generic forms.
struct Custom {
  RecipeCommandId id;
  int (*handler)(RecipeClient& client, const std::vector<std::string>& args);
};

// A command listed here bypasses run_generic, and with it the min_args check, so its handler must
// check its own argument count.
constexpr Custom kCustom[] = {
    {RecipeCommandId::kNeed, client_need},
    {RecipeCommandId::kNeedTool, client_need_tool},
    {RecipeCommandId::kNeedSubmit, client_need_submit},
    {RecipeCommandId::kSrcDepfile, client_src_depfile},
    {RecipeCommandId::kConfigGet, client_config_get},
    {RecipeCommandId::kConfigSet, client_config_set},
    {RecipeCommandId::kVar, client_var},
    {RecipeCommandId::kTest, client_test},
    {RecipeCommandId::kRun, client_run},
    {RecipeCommandId::kFetch, client_fetch},
};

// The forms most commands share: one request per argument (labels
// resolved for targets), one request with every argument, or one request
// whatever the arguments; every reply item printed on a line of its own.
int run_generic(RecipeClient& c, const RecipeCommand& cmd, const std::vector<std::string>& args) {
  // The text and target forms send one request per argument; a command with min_args 0 and no
  // arguments would send nothing and return 0.
  if (args.size() < cmd.min_args) fatal(command_usage(cmd));
  auto send = [&](std::string_view head, std::span<const std::string> items) {
    auto r = c.call(cmd, head, items);
    if (!r) fatal(r.error());
    for (const std::string& line : decode_reply(cmd.reply, *r)) print_line(line);
  };
  switch (cmd.payload) {
    case PayloadForm::kNone: send("", {}); break;
    case PayloadForm::kText:
      for (const std::string& a : args) send(a, {});
      break;
    case PayloadForm::kTarget:
      for (const std::string& a : args) send(resolve_client_target(a), {});
      break;
    case PayloadForm::kList: send("", args); break;
    // These forms have no generic meaning, so a command that uses one needs a row in kCustom.
    case PayloadForm::kTargetAndList:
    case PayloadForm::kFileAndName: fatalf("recipe command {} has no argument handler", cmd.name);
  }
  return 0;
}

}  // namespace

int run_recipe_command(RecipeClient& client, const RecipeCommand& command,
                       const std::vector<std::string>& args) {
  // Checked for every word before the first request leaves, so a command
  // that sends one request per word never has part of its words recorded.
  for (const std::string& a : args) {
    if (auto ok = check_no_line_break(command.name, a); !ok) fatal(ok.error());
  }
  for (const Custom& c : kCustom) {
    if (c.id == command.id) return c.handler(client, args);
  }
  return run_generic(client, command, args);
}

// A single quote cannot be escaped inside single quotes, so the string is closed, the quote added
// in double quotes, and the string reopened: it's becomes 'it'"'"'s'. An empty value becomes ''.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

void print_key_vals(const std::vector<std::string>& texts, bool shell, bool value_only) {
  for (const std::string& t : texts) {
    auto [key, value, found] = cut(t, '=');
    // Shell quoting is tested first and wins over value_only, so with -e a single key still prints
    // as KEY='VALUE'.
    if (shell) {
      print_line(fmt::format("{}={}", key, shell_quote(value)));
    } else if (value_only) {
      print_line(value);
    } else {
      print_line(fmt::format("{}={}", key, value));
    }
  }
}

}  // namespace yot
