// `yot build`, `yot test` and `yot run`: flags, forcing, the summaries, the
// output links under the output directory, and the exit statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/duration.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "cli/build_console.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "cli/signals.h"
#include "cli/target_args.h"
#include "cli/terminal.h"
#include "cli/watch.h"
#include "engine/job_slots.h"
#include "engine/store_gc.h"
#include "engine/watch_paths.h"
#include "store/atomic_fs.h"

namespace yot {
namespace {

using Clock = std::chrono::steady_clock;

struct BuildFlags {
  bool verbose = false;
  bool force = false;
  bool force_all = false;
  bool watch = false;
  int jobs = 0;  // 0: the default
  std::vector<std::string> words;
};

int parse_jobs(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
    fatalf("invalid job count {}", quote(text));
  }
  return n;
}

// Flags of build and test; every other word is a target word, "--"
// included.
BuildFlags scan_build_flags(const std::vector<std::string>& args, std::string_view usage) {
  BuildFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-v") {
      f.verbose = true;
    } else if (a == "-f" || a == "--force") {
      f.force = true;
    } else if (a == "-F" || a == "--force-all") {
      f.force_all = true;
    } else if (a == "-w") {
      f.watch = true;
    } else if (a == "-h" || a == "--help") {
      write_all(STDERR_FILENO, fmt::format("{}\n", usage));
      std::exit(0);
    } else if (a == "-j") {
      if (i + 1 >= args.size()) fatalf("{}", usage);
      f.jobs = parse_jobs(args[++i]);
    } else if (a.starts_with("-j") && a.size() > 2 && a[2] >= '0' && a[2] <= '9') {
      f.jobs = parse_jobs(std::string_view(a).substr(2));
    } else {
      f.words.push_back(a);
    }
  }
  if (f.jobs == 0) {
    const char* env = std::getenv("YOT_JOBS");
    if (env != nullptr && *env != '\0') f.jobs = parse_jobs(env);
  }
  return f;
}

std::string format_counts(int built, int cached, int remote) {
  std::vector<std::string> parts;
  if (built > 0) parts.push_back(fmt::format("{} built", built));
  if (cached > 0) parts.push_back(fmt::format("{} cached", cached));
  if (remote > 0) parts.push_back(fmt::format("{} remote", remote));
  if (parts.empty()) return "0 built";
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += ", " + parts[i];
  return out;
}

std::string elapsed(Clock::time_point start) { return format_duration(Clock::now() - start); }

// Forgets the targets' results (with `all`, everything below them too), and
// has their rebuilds re-verify the stored trees: -f repairs an output
// edited in place.
void apply_force(Engine& engine, const std::vector<Target>& targets, bool all) {
  for (const Target& t : targets) engine.force(Request::make(t, engine.variant(), {}), all);
}

// Whether the directories from `base` down to `dir` are real ones (as far
// as they exist). Labels nest where links do not: the link of //p:a sits
// where the directory holding the link of //p/a:out would be, and placing
// a link through it would land in the build directory instead.
bool real_dirs_below(const std::string& base, const std::string& dir) {
  auto rel = path::rel(base, dir);
  if (!rel || !path::is_local(*rel)) return false;
  if (*rel == ".") return true;
  std::string cur = base;
  for (size_t pos = 0; pos <= rel->size();) {
    size_t slash = std::min(rel->find('/', pos), rel->size());
    cur += '/';
    cur.append(*rel, pos, slash - pos);
    pos = slash + 1;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Links each successfully built requested target below the output
// directory to its out link in the base variant's directory.
void update_out_dir(Engine& engine, const ProjectEnv& env, const std::vector<Target>& targets,
                    const std::vector<BuildFailure>& failures) {
  std::set<std::string> failed;
  for (const BuildFailure& f : failures) failed.insert(f.target.str());
  const std::string links_dir = path::join(env.root, env.cfg.out_dir);
  for (const Target& t : targets) {
    if (failed.contains(t.str())) continue;
    std::string out = t.out_dir(engine.layout().variant_dir);
    if (!path_exists(out)) continue;
    std::string link = t.target_dir(links_dir);
    if (!real_dirs_below(links_dir, path::dir(link))) continue;
    std::string text = path::rel(path::dir(link), out).value_or(out);
    // A link that points where it should is left alone: a build that
    // changed nothing writes nothing.
    char current[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), current, sizeof current);
    if (n >= 0 && std::string_view(current, static_cast<size_t>(n)) == text) continue;
    (void)place_symlink(link, text);
  }
}

// What build and test share up to their builds: the flags, the project,
// the engine, and the targets with wildcards expanded, test mode set and
// forced rebuilds applied.
struct BuildCommand {
  BuildFlags flags;
  ProjectEnv env;
  std::shared_ptr<BuildConsole> console;
  std::unique_ptr<Engine> engine;
  std::vector<Target> targets;
  // Tests: what wildcards found that has no test recipe.
  std::vector<Target> untested;
};

BuildCommand prepare_build(const std::vector<std::string>& args, std::string_view usage,
                           bool test_mode) {
  BuildCommand c{scan_build_flags(args, usage), open_project(), nullptr, nullptr, {}, {}};
  Terminal term = Terminal::detect();
  // Live recipe output would write through the status line.
  if (c.flags.verbose) term.status = false;
  c.console = std::make_shared<BuildConsole>(term);
  c.console->set_job_limit(c.flags.jobs > 0 ? c.flags.jobs : JobSlots().limit());
  setup_signal_handler();
  // Target words are resolved before the engine exists, so their errors
  // leave nothing behind.
  std::vector<Target> words = resolve_target_args(c.env, c.flags.words);
  c.engine = make_engine(c.env, c.flags.verbose, c.flags.jobs, c.console);
  set_interrupt_cleanup(c.engine->layout().bin_dir);
  ExpandedTargets expanded = expand_wildcards(*c.engine, words, test_mode);
  c.targets = std::move(expanded.targets);
  c.untested = std::move(expanded.untested);
  if (test_mode) {
    for (Target& t : c.targets) t = t.with_mode("test");
  } else if (c.targets.empty()) {
    fatal_closing(*c.engine, "no targets found (wildcard matched nothing)");
  }
  if (c.flags.force || c.flags.force_all) apply_force(*c.engine, c.targets, c.flags.force_all);
  return c;
}

// The line that names what a test wildcard found without a test recipe:
// the first few and how many more; empty when it found none.
std::string untested_line(const std::vector<Target>& untested) {
  if (untested.empty()) return "";
  constexpr size_t kListed = 3;
  std::string line = fmt::format("{} without a test recipe, not tested:", untested.size());
  for (size_t i = 0; i < untested.size() && i < kListed; ++i) line += " " + untested[i].str();
  if (untested.size() > kListed) line += fmt::format(" and {} more", untested.size() - kListed);
  return line + "\n";
}

// The line that tells where the output of successful recipes that printed
// something is kept; empty when none did. Paths are relative to the
// working directory, ready to open.
std::string kept_output_line(const std::vector<KeptOutput>& kept) {
  if (kept.empty()) return "";
  const std::string cwd = working_dir().value_or("");
  auto shown = [&](const std::string& file) {
    if (cwd.empty()) return file;
    return path::rel(cwd, file).value_or(file);
  };
  if (kept.size() == 1) {
    return fmt::format("{} printed output, kept in {}\n", kept[0].label, shown(kept[0].log_file));
  }
  constexpr size_t kListed = 3;
  std::string line = fmt::format("{} targets printed output, kept in", kept.size());
  for (size_t i = 0; i < kept.size() && i < kListed; ++i) line += " " + shown(kept[i].log_file);
  if (kept.size() > kListed) line += fmt::format(" and {} more", kept.size() - kListed);
  return line + "\n";
}

// What a person watching is told beside the counts of the targets asked
// for: how many recipes ran in all, dependencies included.
std::string recipes_ran_text(size_t n) {
  if (n == 0) return ", no recipe ran";
  return fmt::format(", {} recipe{} ran in all", n, n == 1 ? "" : "s");
}

struct PassOutcome {
  std::string summary;
  bool failed = false;
};

// Builds the targets once: places the output links (builds) or forgets
// the failed tests so they run again next time (tests), and words the
// summary. At a terminal or with -v the counts line also says how many
// recipes ran in all; a pipe gets the plain counts.
PassOutcome build_pass(BuildCommand& c, bool test_mode) {
  Engine& engine = *c.engine;
  const std::vector<Target>& targets = c.targets;
  const Terminal& term = c.console->terminal();
  const auto start = Clock::now();
  c.console->begin_pass();
  auto [results, failures] = build_all(engine, targets);
  const std::string kept = term.is_tty ? kept_output_line(c.console->end_pass()) : "";
  const std::string ran =
      term.is_tty || c.flags.verbose ? recipes_ran_text(c.console->recipes_run()) : "";
  PassOutcome o;
  o.failed = !failures.empty();
  if (test_mode) {
    for (const BuildFailure& f : failures) {
      if (auto r = engine.invalidate_request(Request::make(f.target, engine.variant(), {})); !r) {
        c.console->print(log_text(fmt::format("{}: {}", f.target.str(), r.error().message())));
      }
    }
    size_t failed = failures.size();
    o.summary = fmt::format("{} passed, {} failed ({} total, {}){}\n", targets.size() - failed,
                            failed, targets.size(), elapsed(start), ran);
    if (failed > 0) {
      std::string line = "failed:";
      for (const BuildFailure& f : failures) line += " " + f.target.str();
      o.summary += paint(term, kFailureColour, line) + "\n";
    }
    o.summary += untested_line(c.untested);
    o.summary += kept;
    return o;
  }

  update_out_dir(engine, c.env, targets, failures);
  std::string took = elapsed(start);
  if (o.failed) {
    o.summary =
        paint(term, kFailureColour,
              fmt::format("FAILED {}/{} targets ({})", failures.size(), targets.size(), took)) +
        "\n";
    const std::string pkg = cwd_pkg(c.env.root);
    for (const BuildFailure& f : failures) {
      o.summary += fmt::format("  {}: {}\n", f.target.str(), f.err.message());
      if (std::string hint = package_word_hint(engine, c.flags.words, pkg, f.target); !hint.empty())
        o.summary += fmt::format("  {}\n", hint);
    }
    o.summary += kept;
    return o;
  }
  int built = 0, cached = 0, remote = 0;
  for (const BuildResult& r : results) {
    if (r.remote_hit) {
      ++remote;
    } else if (r.cached) {
      ++cached;
    } else {
      ++built;
    }
  }
  std::string counts = format_counts(built, cached, remote);
  if (targets.size() > 1) {
    o.summary = fmt::format("ok  {} targets ({}, {}){}\n", targets.size(), counts, took, ran);
  } else {
    o.summary = fmt::format("ok  ({}, {}){}\n", counts, took, ran);
  }
  o.summary += kept;
  return o;
}

// With a store limit configured: after a pass that placed outputs, the
// store is collected down to the limit once, and the collection's line is
// shown at a terminal or with -v. A pass that placed nothing cannot have
// grown the store and leaves it unread, so no-op builds cost no more.
void collect_after_pass(BuildCommand& c) {
  const StoreLimits& limits = c.env.cfg.store_limits;
  if (!c.engine->take_store_grew() || !limits.any()) return;
  GcOptions options;
  options.limits = limits;
  auto report = collect_store(StoreLayout::for_project(c.env.root, c.env.cfg), options);
  if (!report) {
    log_line(fmt::format("gc: {}", report.error().message()));
    return;
  }
  if (c.console->terminal().is_tty || c.flags.verbose) {
    write_all(STDERR_FILENO, gc_summary(*report, false) + "\n");
  }
}

// Builds, then waits for a change of what the builds read, and again, until
// a fatal error or a signal ends the process. Failures do not end it: a
// failed request's records are gone, so a pass with failures (or one that
// collects nothing) keeps watching what was watched while it ran as well,
// and the fix of the failure starts the next pass. Only a first pass with
// nothing recorded at all has nothing to watch.
//
// What the records name is watched before each pass starts and stays
// watched while it runs, so an edit saved during a pass starts the next
// one. What the pass's records name for the first time is watched only
// after it; those inputs are compared with their records instead, so an
// edit made between the recipe's read and the new watch is not lost.
[[noreturn]] void watch_loop(BuildCommand& c, bool test_mode) {
  Engine& engine = *c.engine;
  auto watcher = Watcher::create(own_output_files());
  if (!watcher) fatal_closing(engine, fmt::format("watch: {}", watcher.error().message()));
  WatchSet watched = watch_set(engine, c.targets);
  watcher->watch(watched.dirs);
  for (;;) {
    // An interrupt ends a watch; it succeeded when the last pass did and
    // none was under way.
    set_interrupt_status(1);
    PassOutcome pass = build_pass(c, test_mode);
    write_all(STDERR_FILENO, pass.summary);
    collect_after_pass(c);
    set_interrupt_status(pass.failed ? 1 : 0);
    auto changed = watcher->take_events();
    if (!changed) fatal_closing(engine, fmt::format("watch: {}", changed.error().message()));
    const WatchDirs watched_during_pass = watcher->watching();
    WatchSet next = watch_set(engine, c.targets);
    if (pass.failed || next.dirs.empty()) merge_watch_dirs(next.dirs, watched.dirs);
    if (next.dirs.empty()) fatal_closing(engine, "watch: no paths to watch");
    watcher->watch(next.dirs);
    watched = std::move(next);
    // The comparison, and later the next pass, must see the file system
    // afresh.
    engine.clear_caches();
    if (!*changed) *changed = unwatched_change(engine, watched, watched_during_pass).has_value();
    if (auto waited = watcher->wait_for_change(*changed); !waited) {
      fatal_closing(engine, fmt::format("watch: {}", waited.error().message()));
    }
    engine.clear_caches();
    write_all(STDERR_FILENO, "\n");
  }
}

// build and test: one pass (or watch mode) and the exit status.
int run_build_command(const std::vector<std::string>& args, std::string_view usage,
                      bool test_mode) {
  BuildCommand c = prepare_build(args, usage, test_mode);
  if (c.flags.watch) watch_loop(c, test_mode);
  PassOutcome o = build_pass(c, test_mode);
  c.engine->close();
  write_all(STDERR_FILENO, o.summary);
  collect_after_pass(c);
  return o.failed ? 1 : 0;
}

}  // namespace

int cmd_build(const std::vector<std::string>& args) {
  return run_build_command(args, "usage: yot build [-v] [-f|-F] [-w] <targets...>", false);
}

int cmd_test(const std::vector<std::string>& args) {
  return run_build_command(args, "usage: yot test [-v] [-f|-F] [-w] <targets...>", true);
}

int cmd_run(const std::vector<std::string>& args) {
  constexpr std::string_view kUsage = "usage: yot run [-v] [-f|-F] <target> [-- args...]";
  bool verbose = false, force = false, force_all = false;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
      break;
    }
    if (a == "-v") {
      verbose = true;
    } else if (a == "-f" || a == "--force") {
      force = true;
    } else if (a == "-F" || a == "--force-all") {
      force_all = true;
    } else if (a == "-h" || a == "--help") {
      write_all(STDERR_FILENO, fmt::format("{}\n", kUsage));
      return 0;
    } else {
      words.push_back(a);
    }
  }
  ProjectEnv env = open_project();
  std::vector<Target> targets = resolve_target_args(env, words);
  if (targets.size() != 1 || targets[0].name == "...") {
    fatalf("yot run requires exactly one target\n\n{}", kUsage);
  }
  std::unique_ptr<Engine> engine = make_engine(env, verbose);
  Target t = targets[0];
  t.name = std::string(t.base_name()) + "~run";
  if (force || force_all) apply_force(*engine, {t}, force_all);
  Request req = Request::make(t, engine->variant(), {});
  auto result = engine->request({}, req, RequestMode::kInteractive);
  if (!result) fatal_closing(*engine, result.error().message());
  engine->close();
  return 0;
}

}  // namespace yot
