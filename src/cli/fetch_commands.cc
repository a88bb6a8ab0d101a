// `yot fetch`: downloads the entries of a `.fetch` file into the project's
// content store and prints where they landed, fetches one blob given its
// hash and mirrors, appends a new entry after hashing a download (`add`),
// and prints the hash of a URL's content (`hash`).
//
// The command's own failures are one line "yot fetch: <error>" (or "yot
// fetch add: ", "yot fetch hash: ") on standard error and status 1, without
// the logger's prefix; failing to open the project is fatal as for every
// project command.
#include "cli/fetch_commands.h"

#include <unistd.h>

#include "base/log.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "cli/recipe_side.h"
#include "fetch/blobs.h"
#include "fetch/entries.h"

namespace yot {
namespace {

constexpr std::string_view kUsage =
    "usage: yot fetch [-e] [-f <file.fetch>] [name]     fetch from file\n"
    "       yot fetch [-e] <hash> <url...>              inline fetch\n"
    "       yot fetch add  <file.fetch> <name> <url...>\n"
    "       yot fetch hash <url...>\n"
    "\n"
    "Fetch content-addressed blobs into the local CAS.\n"
    "\n"
    "File mode (-f or a positional path) downloads every entry in the\n"
    "<file.fetch>, or just [name] if given. -e prints shell-eval-quoted\n"
    "NAME='path' lines.\n"
    "\n"
    "Inline mode takes a 64-hex BLAKE2b-256 <hash> followed by one or more\n"
    "mirror URLs, downloads the first URL that matches the hash, and prints\n"
    "the CAS blob path. Handy for one-off fetches embedded directly in a\n"
    "recipe:\n"
    "  BLOB=$(yot fetch c71b... https://host/file.tar.gz)\n"
    "\n"
    "subcommands:\n"
    "  add   download the first working URL, compute its hash, and append\n"
    "        a new entry to <file.fetch>. <name> must be a fresh shell\n"
    "        identifier. All URLs are recorded as mirrors (the hash applies\n"
    "        to every mirror, so they must produce identical bytes).\n"
    "  hash  download the first working URL and print \"<hash> <url>\".\n"
    "        Useful for one-off hashing without modifying any file.\n"
    "\n"
    ".fetch file format:\n"
    "  # comment lines start with #; a blank line ends an entry\n"
    "  <name> <64-hex-blake2b-256>\n"
    "  <url>                (one or more URLs; tried in order as mirrors)\n"
    "\n"
    "url schemes:\n"
    "  http(s)://host/path       plain download\n"
    "  file:///abs/path          local file\n"
    "  git+https://repo#<ref>    shallow clone + git archive (tar)\n"
    "  curl://<curl args>        run `curl --fail --silent <args>`; stdout is stored\n"
    "\n"
    "<name> must be a valid shell identifier. <hash> is the BLAKE2b-256 of the\n"
    "fetched bytes; a mismatch fails the fetch.\n";

void write_err(std::string_view text) { write_all(STDERR_FILENO, text); }

bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

// Runs `body` with the project's engine open and closes the engine on the
// way out. A failure is "<what>: <error>" on standard error and status 1.
// The body downloads with the console's meter, so a terminal shows how far
// it has come, and ends the console's pass before it prints anything.
template <typename Body>
int with_engine(std::string_view what, Body&& body) {
  ProjectEnv env = open_project();
  std::shared_ptr<BuildConsole> console = transfer_console("fetch");
  std::unique_ptr<Engine> engine = make_engine(env, false, 0, console);
  console->begin_pass();
  Result<void> r = body(engine->cas(), *console);
  (void)console->end_pass();
  engine->close();
  if (!r) {
    write_err(fmt::format("{}: {}\n", what, r.error().message()));
    return 1;
  }
  return 0;
}

int cmd_fetch_add(const std::vector<std::string>& args) {
  if (wants_help(args)) {
    write_err(kUsage);
    return 0;
  }
  if (args.size() < 3) {
    write_err("usage: yot fetch add <file.fetch> <name> <url...>\n");
    return 1;
  }
  std::vector<std::string> urls(args.begin() + 2, args.end());
  return with_engine("yot fetch add", [&](const Cas& cas, BuildConsole& console) -> Result<void> {
    TRY_ASSIGN(fetch::HashedUrl got,
               fetch::fetch_add(cas, args[0], args[1], urls, &console.transfer_meter()));
    (void)console.end_pass();
    write_err(fmt::format("appended {} to {}\n  hash: {}\n  from: {}\n", args[1], args[0], got.hash,
                          got.url));
    return {};
  });
}

int cmd_fetch_hash(const std::vector<std::string>& args) {
  if (wants_help(args)) {
    write_err(kUsage);
    return 0;
  }
  if (args.empty()) {
    write_err("usage: yot fetch hash <url...>\n");
    return 1;
  }
  return with_engine("yot fetch hash", [&](const Cas& cas, BuildConsole& console) -> Result<void> {
    TRY_ASSIGN(fetch::HashedUrl got, fetch::hash_urls(cas, args, &console.transfer_meter()));
    (void)console.end_pass();
    write_all(STDOUT_FILENO, fmt::format("{} {}\n", got.hash, got.url));
    return {};
  });
}

}  // namespace

std::string_view fetch_usage() { return kUsage; }

bool FetchArgs::is_inline() const {
  if (has_file || positional.size() < 2) return false;
  return fetch::check_entry_hash(positional[0]).has_value();
}

FetchArgs parse_fetch_args(const std::vector<std::string>& args) {
  FetchArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-e") {
      out.shell_quote = true;
    } else if (a == "-f") {
      if (i + 1 >= args.size()) {
        out.missing_file = true;
        return out;
      }
      out.has_file = true;
      out.file = args[++i];
    } else if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

int cmd_fetch(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "add") {
    return cmd_fetch_add(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (!args.empty() && args[0] == "hash") {
    return cmd_fetch_hash(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  FetchArgs fa = parse_fetch_args(args);
  if (fa.missing_file) {
    write_err("yot fetch: -f requires a file argument\n");
    return 1;
  }
  if (fa.help) {
    write_err(kUsage);
    return 0;
  }
  if (fa.is_inline()) {
    std::vector<std::string> urls(fa.positional.begin() + 1, fa.positional.end());
    return with_engine("yot fetch", [&](const Cas& cas, BuildConsole& console) -> Result<void> {
      TRY_ASSIGN(std::string path,
                 fetch::blob_inline(cas, fa.positional[0], urls, &console.transfer_meter()));
      (void)console.end_pass();
      write_all(STDOUT_FILENO, path + "\n");
      return {};
    });
  }
  std::string file = fa.file;
  std::string name;
  size_t next = 0;
  if (!fa.has_file) {
    if (fa.positional.empty()) {
      // The project is opened first, as for every form that works on one.
      (void)open_project();
      write_err(kUsage);
      return 1;
    }
    file = fa.positional[next++];
  }
  if (next < fa.positional.size()) name = fa.positional[next];
  return with_engine("yot fetch", [&](const Cas& cas, BuildConsole& console) -> Result<void> {
    TRY_ASSIGN(std::vector<std::string> items,
               fetch::fetch_from_file(cas, file, name, &console.transfer_meter()));
    (void)console.end_pass();
    print_key_vals(items, fa.shell_quote, !name.empty());
    return {};
  });
}

}  // namespace yot
