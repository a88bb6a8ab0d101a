// Standard error while a build runs. Everything a build prints there goes
// through one BuildConsole, so that on a terminal a live status line can
// be shown and erased before any other output: progress lines, warnings,
// the framed output of failed recipes, the summary. Nothing interleaves,
// and in a pipe the console writes exactly the plain texts.
//
// The status line reads "[3/12] 4.2s, 5 waiting, 2 running: //lib:big.o
// 1.5s": requests finished and known so far in this pass, the time since
// it began, how many started recipes wait for the engine (a `yot need`,
// say; shown when there are any), how many do their own work now (hold a
// job slot, so never more than the job limit) and the one of those with
// the most time of its own. Its counts come from the engine's events; it
// is redrawn at most 20 times a second, and a pass without events draws
// nothing.
//
// Downloads and uploads show their bytes on the same line: a build that
// pulls from the remote cache adds ", pull 1.2 MiB/4.0 MiB 3.1 MiB/s"
// after its counts, and a command that only transfers (a fetch, a push)
// shows that part alone. The transfers count into a meter; the console
// reads it on its own ticks.
//
// Thread safety: every method may be called from any thread; one mutex
// orders the writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "cli/terminal.h"
#include "engine/build_result.h"
#include "net/transfer_meter.h"

namespace yot {

// The recipes of a pass that have started and not finished, as the
// engine's events tell, split into those that do their own work (hold a
// job slot) and those that wait for the engine. The caller passes the
// times in: the console its clock's, tests fixed ones.
//
// A recipe's own time is how long it has held its job slot: from its
// start to now, less every stretch in which it waited for the engine
// (from the first of its overlapping waits to the end of the last, when
// it has its slot back). What it needs is built meanwhile and is timed as
// that dependency's own time, not again as the waiting recipe's.
//
// Not thread safe: the console calls it under its lock.
class RunningRecipes {
 public:
  using Clock = std::chrono::steady_clock;

  void started(const std::string& key, std::string label, Clock::time_point now);
  // A wait for the engine begins or ends; a recipe may wait for several
  // things at once. Waits of a recipe that is not running (one that has
  // finished and left a build behind) count for nothing.
  void waiting(const std::string& key, Clock::time_point now);
  void resumed(const std::string& key, Clock::time_point now);
  void finished(const std::string& key);
  void clear();

  struct Counts {
    size_t running = 0;                       // doing their own work
    size_t waiting = 0;                       // waiting for the engine
    std::string longest;                      // of the running ones, the one with the most own time
    std::chrono::nanoseconds longest_for{0};  // that own time
  };
  // With `job_limit` > 0, no more than that many count as running: the
  // engine reports a recipe's end only after its slot has gone to the next
  // recipe, so the events show one too many for a moment.
  Counts counts(Clock::time_point now, int job_limit) const;

 private:
  struct Recipe {
    std::string label;
    Clock::time_point since;        // when its current stretch of own work began
    Clock::duration own_before{0};  // own time before that stretch
    int waits = 0;                  // waits for the engine under way
  };
  std::map<std::string, Recipe> by_key_;
};

// A successful recipe run of the pass that printed something.
struct KeptOutput {
  std::string label;     // the request's display form
  std::string log_file;  // where its output is kept
};

class BuildConsole {
 public:
  explicit BuildConsole(Terminal term) : term_(term) {}
  ~BuildConsole();
  BuildConsole(const BuildConsole&) = delete;
  BuildConsole& operator=(const BuildConsole&) = delete;

  const Terminal& terminal() const { return term_; }

  // Starts a pass: counts from zero, the clock from now, and (on a
  // terminal that allows it) the status line.
  void begin_pass();
  // Ends the pass: the status line is erased and stays away until the next
  // pass begins. Returns the successful recipe runs that printed
  // something, in the order they finished.
  std::vector<KeptOutput> end_pass();
  // How many recipe runs the pass started, those of dependencies
  // included.
  size_t recipes_run();

  // Writes text to standard error, with the status line out of the way.
  void print(std::string_view text);
  // Lets `write` write to standard error's descriptor, with the status
  // line out of the way and no other output in between.
  void write_with(const std::function<void(int fd)>& write);

  // Counts what the engine reports.
  void on_event(const BuildEvent& e);
  // The job limit, which the running count never exceeds; 0 (the start)
  // leaves it unbounded.
  void set_job_limit(int limit);

  // The meter whose bytes the line shows from the first byte on, named
  // "pull" unless named otherwise ("fetch", "push").
  net::TransferMeter& transfer_meter() { return meter_; }
  void name_transfers(std::string what);

  // The status line for these counts, cut to `columns` - 1 characters so
  // that it never wraps.
  struct Progress {
    size_t finished = 0;
    size_t known = 0;
    std::chrono::nanoseconds elapsed{0};
    size_t running = 0;                       // recipes doing their own work
    std::string longest;                      // the running recipe with the most own time, if any
    std::chrono::nanoseconds longest_for{0};  // its own time
    std::string transfers = {};               // transfer_text(), if bytes move
    size_t waiting = 0;                       // recipes waiting for the engine
  };
  static std::string status_text(const Progress& p, int columns);

  // "pull 1.2 MiB/4.0 MiB 3.1 MiB/s": the bytes moved, of how many when
  // every length is known, and how fast when that is known.
  static std::string transfer_text(std::string_view what, uint64_t done,
                                   std::optional<uint64_t> total,
                                   std::optional<double> bytes_per_second);

 private:
  using Clock = std::chrono::steady_clock;

  // Erases the status line if it is shown.
  void erase_locked() REQUIRES(mu_);
  // Draws the status line if it is due.
  void draw_locked(bool now) REQUIRES(mu_);
  // The transfer part of the line; empty before the first byte. Called at
  // most once per redraw (it samples the rate).
  std::string transfers_locked(Clock::time_point now) REQUIRES(mu_);
  // Puts `text` on the screen in place of the line there.
  void show_locked(std::string text) REQUIRES(mu_);
  void tick_loop();

  const Terminal term_;
  Mutex mu_;
  CondVar tick_;
  bool active_ GUARDED_BY(mu_) = false;  // a pass with a status line runs
  bool shown_ GUARDED_BY(mu_) = false;   // the line is on the screen
  Clock::time_point pass_start_ GUARDED_BY(mu_);
  Clock::time_point last_draw_ GUARDED_BY(mu_);
  std::string last_text_ GUARDED_BY(mu_);
  std::set<std::string> known_ GUARDED_BY(mu_);  // request keys
  std::set<std::string> finished_ GUARDED_BY(mu_);
  RunningRecipes recipes_ GUARDED_BY(mu_);
  int job_limit_ GUARDED_BY(mu_) = 0;
  std::vector<KeptOutput> kept_ GUARDED_BY(mu_);
  size_t recipes_run_ GUARDED_BY(mu_) = 0;
  std::string transfer_what_ GUARDED_BY(mu_) = "pull";
  net::TransferMeter meter_;
  // Recent (time, bytes done) readings of the meter, for the rate.
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_ GUARDED_BY(mu_);
  Thread ticker_;
};

// Erases the status line if one is on the screen, without waiting for
// any lock: for an interrupt that ends the process while a build prints,
// so the shell's prompt starts on a clean line.
void erase_status_line_at_exit();

}  // namespace yot
