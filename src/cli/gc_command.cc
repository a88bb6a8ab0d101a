// `yot gc`: removes from the store what current records do not reach, least
// recently used first, until the given limits hold (engine/store_gc.h).
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "base/units.h"
#include "cli/command_handlers.h"
#include "cli/project.h"
#include "engine/store_gc.h"

namespace yot {
namespace {

constexpr std::string_view kGcUsage =
    "usage: yot gc [--max-size SIZE] [--max-age AGE] [--grace AGE] [--dry-run]\n"
    "  --max-size SIZE  remove least recently used results until the store holds at most\n"
    "                   SIZE (10G, 500M, 0)\n"
    "  --max-age AGE    remove results unused for longer than AGE (14d, 12h, 30m)\n"
    "  --grace AGE      keep blobs no tree lists, snapshots and other files that processes\n"
    "                   use without the store lock until unused for AGE (default 2m)\n"
    "  --dry-run        tell what would be removed, remove nothing\n"
    "Without a limit, the store_max_size and store_max_age of .yot.config apply.\n"
    "What the current records of every variant reach is always kept.\n";

}  // namespace

// Reads all flags before opening the project, so a bad word ends the command before the store is
// touched. Words take effect in order: "--dry-run -h" prints the usage, while an unknown flag
// placed before -h is fatal first. A repeated flag overwrites its earlier value.
int cmd_gc(const std::vector<std::string>& args) {
  GcOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-h" || word == "--help") {
      write_all(2, kGcUsage);
      return 0;
    }
    if (word == "--dry-run") {
      options.dry_run = true;
      continue;
    }
    if (word == "--max-size" || word == "--max-age" || word == "--grace") {
      // The next word is taken as the value whatever it looks like, so "--max-size --dry-run"
      // hands "--dry-run" to parse_size() and does not turn on the dry run.
      if (i + 1 == args.size()) fatalf("missing value for {}", word);
      const std::string& value = args[++i];
      if (word == "--max-size") {
        auto size = parse_size(value);
        if (!size) fatal(size.error());
        options.limits.max_size = *size;
      } else {
        // Both age flags share this parse. For --max-age, emplace() first engages the optional and
        // yields a reference to its value, so the single assignment below can store into either
        // field.
        auto age = parse_age(value);
        if (!age) fatal(age.error());
        (word == "--max-age" ? options.limits.max_age.emplace() : options.grace) = *age;
      }
      continue;
    }
    fatalf("unknown flag {}", quote(word));
  }
  ProjectEnv env = open_project();
  // The configured limits replace the whole set and are used only when no limit flag was given.
  // With "--max-age 14d" alone, a store_max_size in the configuration is therefore not applied.
  // --grace is not part of the limits, so giving it alone still falls back to the configuration.
  if (!options.limits.any()) options.limits = env.cfg.store_limits;
  // The configuration may set no limit either; the command then refuses to run instead of choosing
  // one.
  if (!options.limits.any()) {
    fatal(std::string_view(
        "gc: no limit given: use --max-size or --max-age, or set store_max_size in .yot.config"));
  }
  auto report = collect_store(StoreLayout::for_project(env.root, env.cfg), options);
  if (!report) fatal(wrap(report.error(), "gc"));
  write_all(1, gc_summary(*report, options.dry_run) + "\n");
  return 0;
}

}  // namespace yot

namespace yot {
namespace {

constexpr std::string_view kQueryStoreUsage = "usage: yot query store [-v]\n";

// How many of the largest current outputs `query store -v` lists.
constexpr size_t kLargestOutputs = 20;

}  // namespace

// Gathers the whole report in one string and writes it once at the end, so a failure to read the
// store leaves nothing on standard output. As in cmd_gc(), the words are checked before the
// project is opened.
int query_store(const std::vector<std::string>& args) {
  bool verbose = false;
  for (const std::string& word : args) {
    if (word == "-h" || word == "--help") {
      write_all(2, kQueryStoreUsage);
      return 0;
    }
    if (word != "-v") fatalf("unknown flag {}", quote(word));
    verbose = true;
  }
  ProjectEnv env = open_project();
  auto stats =
      store_stats(StoreLayout::for_project(env.root, env.cfg), verbose ? kLargestOutputs : 0);
  if (!stats) fatal(wrap(stats.error(), "query store"));
  std::string out;
  // Formats one kind as two pairs of count and size: all files, then the part named by
  // reachable_word. That word gets no padding here, so callers must pass nine characters to keep
  // the columns aligned, which is why "newest" carries three trailing spaces.
  auto row = [&](std::string_view kind, const KindStats& k, std::string_view reachable_word) {
    out += fmt::format("{:<15} {:>11} files {:>10}   {} {:>11} files {:>10}\n", kind,
                       format_count(k.all.files), format_bytes(k.all.bytes), reachable_word,
                       format_count(k.reachable.files), format_bytes(k.reachable.bytes));
  };
  row("blobs", stats->blobs, "reachable");
  row("trees", stats->trees, "reachable");
  row("tree cache", stats->tree_cache, "reachable");
  row("shallow traces", stats->shallow_traces, "reachable");
  row("deep traces", stats->deep_traces, "reachable");
  row("snapshots", stats->snapshots, "newest   ");
  out += fmt::format("{:<15} {:>11} files {:>10}\n", "leftovers",
                     format_count(stats->leftovers.files), format_bytes(stats->leftovers.bytes));
  // These rows have a size but no file count. The width 28 spans the count, the word and the size
  // of the rows above (11 + 7 + 10), so the sizes end in the same column.
  out += fmt::format("{:<15} {:>28}\n", "hash cache", format_bytes(stats->hash_cache_bytes));
  out += fmt::format("{:<15} {:>28}\n", "total", format_bytes(stats->total_bytes));
  if (verbose) {
    out += "\nlargest current outputs:\n";
    for (const OutputSize& o : stats->largest) {
      out += fmt::format("  {:>10}  {}\n", format_bytes(o.bytes), o.request);
    }
  }
  write_all(1, out);
  return 0;
}

}  // namespace yot
