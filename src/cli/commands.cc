/*
 * Holds the table of user commands and builds the help text from it. Dispatch looks a word up in
 * the table and gets a row whose handler the caller runs; the banner walks the same table, so a
 * new row is both runnable and, if listed, documented. The flag, query and target sections are
 * fixed text written here, while the recipe section is drawn from a second table, kRecipeCommands.
 * Each section is laid out by the same two-column helper.
 */
#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "cli/build_version.h"
#include "cli/command_handlers.h"
#include "cli/recipe_commands.h"
#include "protocol/recipe_commands.h"

namespace yot {
namespace {

int cmd_help(const std::vector<std::string>&) {
  write_all(STDOUT_FILENO, help_banner());
  return 0;
}

int cmd_version(const std::vector<std::string>&) {
  write_all(STDOUT_FILENO, std::string(kVersionText) + "\n");
  return 0;
}

// Constant-initialised: the table costs nothing at start-up.
constexpr Command kCommands[] = {
    {"build", "[flags] <targets...>", "build targets", cmd_build, true},
    {"test", "[flags] <targets...>", "run tests", cmd_test, true},
    {"run", "<target> [args...]", "build and run a target", cmd_run, true},
    {"query", "<subcommand>", "inspect build state", cmd_query, true},
    {"var", "[-r] <target> <key>", "read a target variable", cmd_var, true},
    {"fetch", "[-e] [-f <file.fetch>] [name]", "fetch entries from a file", cmd_fetch, true},
    {"fetch", "[-e] <hash> <url...>", "inline fetch, returns the content-store blob path",
     cmd_fetch, true},
    {"fetch", "add <file.fetch> <name> <url...>", "append an entry with its hash computed",
     cmd_fetch, true},
    {"fetch", "hash <url...>", "print the BLAKE2b-256 of a URL", cmd_fetch, true},
    {"ar", "-o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]",
     "create a deterministic tar.gz from a file list", cmd_ar, true},
    {"unar", "[-C dir] [--strip-components=N] <archive> [out_dir]",
     "extract a tar/zip/ar/apk/deb archive", cmd_unar, true},
    {"serve", "[-addr] [-dir]", "run cache server", cmd_serve, true},
    {"snapshot", "<push|pull>", "snapshot operations", cmd_snapshot, true},
    {"gc", "[--max-size SIZE] [--max-age AGE] [--dry-run]",
     "remove least recently used results from the store", cmd_gc, true},
    {"rcache", "push [-r] <targets...>", "push the content store and traces to the remote cache",
     cmd_cache, true},
    {"help", "", "", cmd_help, false},
    {"-h", "", "", cmd_help, false},
    {"--help", "", "", cmd_help, false},
    {"version", "", "", cmd_version, false},
    {"--version", "", "", cmd_version, false},
};

// The left column is owned because it is often joined from two parts. The right one is only a
// view, so it must refer to text that outlives the row, such as a literal or a table entry; a
// temporary string would dangle.
struct Row {
  std::string left;
  std::string_view right;
};

// Rows of two columns, the right one starting two spaces after the widest
// left one.
void append_rows(std::string& out, const std::vector<Row>& rows) {
  // The width needs a full pass before any output. With "-v" and "-j N" it is 4, so "-v" is
  // followed by 4 - 2 + 2 = 4 spaces and "-j N" by 2, and both descriptions start at column 8.
  // Widths are counted in bytes, so text outside ASCII would not line up.
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.left.size());
  for (const Row& r : rows) {
    out += "  ";
    out += r.left;
    out.append(width - r.left.size() + 2, ' ');
    out += r.right;
    out += '\n';
  }
}

std::string usage_of(std::string_view name, std::string_view synopsis) {
  std::string s(name);
  // A row without arguments gets no trailing space, which would otherwise count towards the column
  // width.
  if (!synopsis.empty()) {
    s += ' ';
    s += synopsis;
  }
  return s;
}

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run, as
// do the pointers from find_command.
std::span<const Command> commands() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    // The first match wins, so of the four "fetch" rows only the first is ever returned. That
    // works because they share one handler; a row with a different handler under a repeated name
    // would never be dispatched.
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string help_banner() {
  std::string out =
      "yot - Harl build system\n"
      "\n"
      "usage: yot <command> [args...]\n"
      "\n"
      "commands:\n";
  std::vector<Row> rows;
  for (const Command& c : kCommands) {
    // Unlisted rows, such as "-h" and "version", can still be found by name and are merely left
    // out here.
    if (c.listed) rows.push_back({usage_of(c.name, c.synopsis), c.description});
  }
  append_rows(out, rows);

  // Each section starts with a newline after the one that ended the previous row, which gives
  // exactly one blank line. The tests use that blank line to find where a section ends.
  out += "\nbuild/test flags:\n";
  append_rows(
      out, {
               {"-v", "verbose: stream recipe stdout/stderr live and show cache/rebuild reasons"},
               {"-f", "force: rebuild the requested targets even on a cache hit"},
               {"-F", "force-all: like -f but also invalidates every transitive dependency"},
               {"-w", "watch mode (rebuild on file changes)"},
               {"-j N", "run at most N recipes at once (default: CPUs + 2; also YOT_JOBS)"},
           });

  out += "\nquery subcommands:\n";
  append_rows(out,
              {
                  {"targets [pkg]", "list the targets of a package (default: the root)"},
                  {"stale <target>", "tell whether a target is stale, and why"},
                  {"deps <target>", "show the dependency tree (built targets only)"},
                  {"rdeps <target>", "list the built targets that depend on a target"},
                  {"info <target>", "show the stamp, output and recorded inputs"},
                  {"config <target>", "show the configuration values a target was built with"},
                  {"recipe <target>", "show the recipe a target resolves to and the paths tried"},
                  {"store [-v]", "show what the store holds, reachable and not"},
              });

  out += "\ntarget syntax:\n";
  append_rows(out, {
                       {"//pkg:name", "a target in a package"},
                       {"//pkg:name -- a b", "the target with the arguments a and b"},
                       {"//pkg/...", "all targets under pkg, recursive"},
                       {"@repo//pkg:name", "a target in an external repository"},
                   });

  out +=
      "\nThe output of a failed recipe is always shown on stderr, framed by\n"
      "\"---- recipe output: <target> ----\" markers.\n";

  out += "\nrecipe subcommands (available inside .do files):\n";
  // The vector is reused, so without clearing it the user commands would be printed again in the
  // recipe section and would also affect its column width.
  rows.clear();
  for (const RecipeCommand& c : kRecipeCommands) {
    // An empty description hides a recipe command from the banner, the counterpart of `listed` in
    // the user table.
    if (c.description.empty()) continue;
    // `listed_as` replaces the name in the banner when it is set; otherwise the name itself is
    // shown.
    rows.push_back(
        {usage_of(c.listed_as.empty() ? c.name : c.listed_as, c.synopsis), c.description});
  }
  append_rows(out, rows);
  return out;
}

}  // namespace yot
