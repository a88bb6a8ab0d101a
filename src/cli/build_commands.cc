// `yot build`, `yot test` and `yot run`: flags, forcing, the summaries, the
// output links under the output directory, and the exit statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/duration.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "cli/signals.h"
#include "cli/target_args.h"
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

void apply_force(Engine& engine, const std::vector<Target>& targets, bool all) {
  for (const Target& t : targets) {
    Request req = Request::make(t, engine.variant(), {});
    if (all) {
      engine.invalidate_transitive(req);
    } else {
      engine.invalidate_request(req);
    }
  }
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
    std::string out = t.out_dir(engine.variant_dir());
    if (!path_exists(out)) continue;
    std::string link = t.target_dir(links_dir);
    if (!real_dirs_below(links_dir, path::dir(link))) continue;
    std::string text = path::rel(path::dir(link), out).value_or(out);
    (void)place_symlink(link, text);
  }
}

[[noreturn]] void watch_not_available(Engine& engine) {
  fatal_closing(engine, "watch mode is not available yet");
}

}  // namespace

int cmd_build(const std::vector<std::string>& args) {
  BuildFlags flags = scan_build_flags(args, "usage: yot build [-v] [-f|-F] [-w] <targets...>");
  ProjectEnv env = open_project();
  setup_signal_handler();
  // Target words are resolved before the engine exists, so their errors
  // leave nothing behind.
  std::vector<Target> words = resolve_target_args(env, flags.words);
  std::unique_ptr<Engine> engine = make_engine(env, flags.verbose);
  if (flags.jobs > 0) engine->set_jobs(flags.jobs);
  std::vector<Target> targets = expand_wildcards(*engine, words, false);
  if (targets.empty()) fatal_closing(*engine, "no targets found (wildcard matched nothing)");
  if (flags.force || flags.force_all) apply_force(*engine, targets, flags.force_all);
  if (flags.watch) watch_not_available(*engine);

  const auto start = Clock::now();
  auto [results, failures] = build_all(*engine, targets);
  update_out_dir(*engine, env, targets, failures);
  std::string took = elapsed(start);
  std::string summary;
  int status = 0;
  if (!failures.empty()) {
    summary = fmt::format("FAILED {}/{} targets ({})\n", failures.size(), targets.size(), took);
    for (const BuildFailure& f : failures) {
      summary += fmt::format("  {}: {}\n", f.target.str(), f.err.message());
    }
    status = 1;
  } else {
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
    summary = targets.size() == 1
                  ? fmt::format("ok  ({}, {})\n", counts, took)
                  : fmt::format("ok  {} targets ({}, {})\n", targets.size(), counts, took);
  }
  engine->close();
  write_all(STDERR_FILENO, summary);
  return status;
}

int cmd_test(const std::vector<std::string>& args) {
  BuildFlags flags = scan_build_flags(args, "usage: yot test [-v] [-f|-F] [-w] <targets...>");
  ProjectEnv env = open_project();
  setup_signal_handler();
  std::vector<Target> words = resolve_target_args(env, flags.words);
  std::unique_ptr<Engine> engine = make_engine(env, flags.verbose);
  if (flags.jobs > 0) engine->set_jobs(flags.jobs);
  std::vector<Target> targets = expand_wildcards(*engine, words, true);
  for (Target& t : targets) t = t.with_mode("test");
  if (flags.force || flags.force_all) apply_force(*engine, targets, flags.force_all);
  if (flags.watch) watch_not_available(*engine);

  const auto start = Clock::now();
  auto [results, failures] = build_all(*engine, targets);
  for (const BuildFailure& f : failures) {
    engine->invalidate_request(Request::make(f.target, engine->variant(), {}));
  }
  size_t failed = failures.size();
  std::string summary =
      fmt::format("{} passed, {} failed ({} total, {})\n", targets.size() - failed, failed,
                  targets.size(), elapsed(start));
  if (failed > 0) {
    summary += "failed:";
    for (const BuildFailure& f : failures) summary += " " + f.target.str();
    summary += "\n";
  }
  engine->close();
  write_all(STDERR_FILENO, summary);
  return failed > 0 ? 1 : 0;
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
  req.interactive = true;
  auto result = engine->request({}, req);
  if (!result) fatal_closing(*engine, result.error().message());
  engine->close();
  return 0;
}

}  // namespace yot
