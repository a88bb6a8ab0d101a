#include "cli/build_console.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace yot {
namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(50);
constexpr std::string_view kEraseLine = "\r\x1b[K";
// The rate is of the bytes moved over about the last second: a stall shows
// within a second, and a burst does not read as the speed.
constexpr auto kRateWindow = std::chrono::seconds(1);

// The status line's writes, between all consoles and the interrupt
// watcher. The watcher must not wait on a console's lock (a console may
// hold it while it waits for the engine), so drawing and erasing the line
// also take this one, only around their write; once the watcher has
// erased the line for good, `exiting` keeps any later draw off the screen.
Mutex line_mu;
bool line_on_screen GUARDED_BY(line_mu) = false;
bool exiting GUARDED_BY(line_mu) = false;

// "4.2s" below a minute, "2m05s" above: steady widths for a line that
// changes in place.
std::string short_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < minutes(1)) return fmt::format("{:.1f}s", duration<double>(d).count());
  auto s = duration_cast<seconds>(d).count();
  return fmt::format("{}m{:02}s", s / 60, s % 60);
}

// `text` cut to at most `width` characters, never inside a UTF-8 sequence.
std::string cut_to_width(std::string text, int width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == static_cast<size_t>(std::max(width, 0))) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

// "512 B", "1.5 KiB", "40.0 MiB", "1.2 GiB".
std::string byte_size(double bytes) {
  if (bytes < 1024) return fmt::format("{} B", static_cast<uint64_t>(bytes));
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  bytes /= 1024;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

}  // namespace

void RunningRecipes::started(const std::string& key, std::string label, Clock::time_point now) {
  by_key_[key] = Recipe{std::move(label), now, Clock::duration(0), 0};
}

void RunningRecipes::waiting(const std::string& key, Clock::time_point now) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  Recipe& r = it->second;
  if (r.waits++ == 0) r.own_before += now - r.since;
}

void RunningRecipes::resumed(const std::string& key, Clock::time_point now) {
  auto it = by_key_.find(key);
  if (it == by_key_.end() || it->second.waits == 0) return;
  Recipe& r = it->second;
  if (--r.waits == 0) r.since = now;
}

void RunningRecipes::finished(const std::string& key) { by_key_.erase(key); }

void RunningRecipes::clear() { by_key_.clear(); }

RunningRecipes::Counts RunningRecipes::counts(Clock::time_point now, int job_limit) const {
  Counts c;
  for (const auto& [key, r] : by_key_) {
    if (r.waits > 0) {
      ++c.waiting;
      continue;
    }
    ++c.running;
    const auto own = r.own_before + (now - r.since);
    if (c.longest.empty() || own > c.longest_for) {
      c.longest = r.label;
      c.longest_for = own;
    }
  }
  if (job_limit > 0) c.running = std::min(c.running, static_cast<size_t>(job_limit));
  return c;
}

BuildConsole::~BuildConsole() { (void)end_pass(); }

std::string BuildConsole::status_text(const Progress& p, int columns) {
  std::string text = fmt::format("[{}/{}] {}, ", p.finished, p.known, short_duration(p.elapsed));
  if (p.waiting > 0) text += fmt::format("{} waiting, ", p.waiting);
  text += fmt::format("{} running", p.running);
  if (!p.transfers.empty()) text += ", " + p.transfers;
  if (!p.longest.empty()) text += fmt::format(": {} {}", p.longest, short_duration(p.longest_for));
  return cut_to_width(std::move(text), columns - 1);
}

std::string BuildConsole::transfer_text(std::string_view what, uint64_t done,
                                        std::optional<uint64_t> total,
                                        std::optional<double> bytes_per_second) {
  std::string text = fmt::format("{} {}", what, byte_size(static_cast<double>(done)));
  if (total) text += "/" + byte_size(static_cast<double>(*total));
  if (bytes_per_second) text += fmt::format(" {}/s", byte_size(*bytes_per_second));
  return text;
}

void BuildConsole::name_transfers(std::string what) {
  MutexLock lock(mu_);
  transfer_what_ = std::move(what);
}

void BuildConsole::begin_pass() {
  MutexLock lock(mu_);
  pass_start_ = Clock::now();
  known_.clear();
  finished_.clear();
  recipes_.clear();
  kept_.clear();
  recipes_run_ = 0;
  samples_.clear();
  meter_.done = 0;
  meter_.total = 0;
  meter_.open_ended = 0;
  last_text_.clear();
  if (!term_.status || active_) return;
  active_ = true;
  auto t = spawn_thread([this] { tick_loop(); }, 64 * 1024);
  // Without a thread the line is still drawn on events, only not between.
  if (t) ticker_ = std::move(*t);
}

std::vector<KeptOutput> BuildConsole::end_pass() {
  {
    MutexLock lock(mu_);
    erase_locked();
    active_ = false;
  }
  tick_.notify_all();
  ticker_.join();
  MutexLock lock(mu_);
  return std::move(kept_);
}

size_t BuildConsole::recipes_run() {
  MutexLock lock(mu_);
  return recipes_run_;
}

void BuildConsole::print(std::string_view text) {
  write_with([text](int fd) { write_all(fd, text); });
}

void BuildConsole::write_with(const std::function<void(int fd)>& write) {
  MutexLock lock(mu_);
  erase_locked();
  write(STDERR_FILENO);
}

void BuildConsole::set_job_limit(int limit) {
  MutexLock lock(mu_);
  job_limit_ = limit;
}

void BuildConsole::on_event(const BuildEvent& e) {
  MutexLock lock(mu_);
  const std::string key = e.request.key();
  switch (e.kind) {
    case BuildEvent::Kind::kRequestStarted: known_.insert(key); break;
    case BuildEvent::Kind::kRecipeStarted:
      ++recipes_run_;
      recipes_.started(key, e.request.str(), Clock::now());
      break;
    case BuildEvent::Kind::kRecipeWaiting: recipes_.waiting(key, Clock::now()); break;
    case BuildEvent::Kind::kRecipeResumed: recipes_.resumed(key, Clock::now()); break;
    case BuildEvent::Kind::kRecipeFinished:
      recipes_.finished(key);
      if (!e.failed && e.output_bytes > 0 && !e.log_file.empty()) {
        kept_.push_back(KeptOutput{e.request.str(), std::string(e.log_file)});
      }
      break;
    case BuildEvent::Kind::kRequestFinished: finished_.insert(key); break;
  }
  // A recipe that starts shows at once (the first one too); everything
  // else waits for the next tick.
  draw_locked(e.kind == BuildEvent::Kind::kRecipeStarted);
}

void BuildConsole::erase_locked() {
  if (!shown_) return;
  shown_ = false;
  MutexLock lock(line_mu);
  if (!line_on_screen) return;
  write_all(STDERR_FILENO, kEraseLine);
  line_on_screen = false;
}

// Not checked by the lock analysis: it leaves line_mu locked on purpose.
void erase_status_line_at_exit() NO_THREAD_SAFETY_ANALYSIS {
  // A draw stuck writing to a terminal that does not read must not keep
  // the process from ending: then the screen stays as it is.
  // (A loop of try_lock rather than a timed mutex, whose wait the thread
  // checker cannot see.)
  bool locked = false;
  for (int i = 0; i < 200 && !(locked = line_mu.try_lock()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!locked) return;
  exiting = true;
  if (line_on_screen) write_all(STDERR_FILENO, kEraseLine);
  line_on_screen = false;
  // line_mu stays locked until the process ends: no console draws again.
}

std::string BuildConsole::transfers_locked(Clock::time_point now) {
  const uint64_t done = meter_.done.load(std::memory_order_relaxed);
  if (done == 0) return "";
  std::optional<uint64_t> total;
  // A total below what is done is one a transfer has not announced yet.
  if (uint64_t t = meter_.total.load(std::memory_order_relaxed);
      meter_.open_ended.load(std::memory_order_relaxed) == 0 && t >= done) {
    total = t;
  }
  samples_.emplace_back(now, done);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
  std::optional<double> rate;
  const auto& [since, done_then] = samples_.front();
  if (auto span = std::chrono::duration<double>(now - since).count(); span > 0.2) {
    rate = static_cast<double>(done - done_then) / span;
  }
  return transfer_text(transfer_what_, done, total, rate);
}

void BuildConsole::draw_locked(bool now) {
  if (!active_) return;
  const Clock::time_point t = Clock::now();
  if (!now && t - last_draw_ < kRedrawEvery) return;
  std::string transfers = transfers_locked(t);
  if (known_.empty()) {
    if (transfers.empty()) return;
    last_draw_ = t;
    show_locked(cut_to_width(std::move(transfers), Terminal::columns() - 1));
    return;
  }
  RunningRecipes::Counts recipes = recipes_.counts(t, job_limit_);
  Progress p{.finished = finished_.size(),
             .known = known_.size(),
             .elapsed = t - pass_start_,
             .running = recipes.running,
             .longest = std::move(recipes.longest),
             .longest_for = recipes.longest_for,
             .transfers = std::move(transfers),
             .waiting = recipes.waiting};
  last_draw_ = t;
  show_locked(status_text(p, Terminal::columns()));
}

void BuildConsole::show_locked(std::string text) {
  if (shown_ && text == last_text_) return;
  {
    MutexLock lock(line_mu);
    if (exiting) return;
    write_all(STDERR_FILENO, fmt::format("\r{}\x1b[K", text));
    line_on_screen = true;
  }
  last_text_ = std::move(text);
  shown_ = true;
}

void BuildConsole::tick_loop() {
  MutexLock lock(mu_);
  while (active_) {
    tick_.wait_for(mu_, kRedrawEvery);
    if (active_) draw_locked(false);
  }
}

}  // namespace yot
