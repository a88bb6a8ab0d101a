#include "engine/lock_waits.h"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/walk.h"
#include "store/atomic_fs.h"

namespace yot {
namespace {

// A file holds one edge per two lines, waiter first: keys hold no newline.
using Edges = std::multimap<std::string, std::string>;

void parse_edges(std::string_view text, Edges& edges) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a torn last line
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    edges.emplace(std::string(lines[i]), std::string(lines[i + 1]));
  }
}

}  // namespace

std::optional<std::string> LockWaits::begin_wait(const std::vector<std::string>& chain) {
  if (chain.size() < 2) return std::nullopt;
  const std::string& to = chain.back();
  // A wait that the others cannot see, or a check that cannot see theirs,
  // could close a cycle that nobody notices: every member would wait for
  // ever. Refusing the wait fails the request instead, with the cause.
  auto unchecked = [&](const Error& e) {
    return fmt::format("{} (not ruled out: {})", join(chain, " -> "), e.message());
  };
  {
    MutexLock lock(mu_);
    edges_.emplace_back(chain[chain.size() - 2], to);
    if (auto published = publish(); !published) return unchecked(published.error());
  }

  Edges edges;
  auto names = list_dir_sorted(dir_);
  if (!names) return unchecked(wrap(names.error(), "read lock waits"));
  for (const std::string& name : *names) {
    // Other names are files being published, say.
    std::optional<pid_t> pid = parse_pid(name);
    if (!pid) continue;
    std::string file = path::join(dir_, name);
    if (process_gone(*pid)) {
      // Left by a process that has ended: its locks are gone too.
      ::unlink(file.c_str());
      continue;
    }
    if (auto text = read_file(file)) parse_edges(*text, edges);
  }

  // Depth-first from `to` with an explicit stack (wait chains can be as
  // long as the dependency graph is deep, and request threads have small
  // stacks); the path ends at the first chain member reached.
  struct Frame {
    Edges::const_iterator next, end;
  };
  std::vector<std::string> path;
  std::vector<Frame> stack;
  std::set<std::string> seen{to};
  auto [first, last] = edges.equal_range(to);
  stack.push_back(Frame{first, last});
  bool reached = false;
  while (!stack.empty() && !reached) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    const std::string& key = (top.next++)->second;
    if (std::find(chain.begin(), chain.end() - 1, key) != chain.end() - 1) {
      path.push_back(key);
      reached = true;
    } else if (seen.insert(key).second) {
      path.push_back(key);
      auto [b, e] = edges.equal_range(key);
      stack.push_back(Frame{b, e});
    }
  }
  if (!reached) return std::nullopt;
  std::vector<std::string> cycle = chain;
  cycle.insert(cycle.end(), path.begin(), path.end());
  return join(cycle, " -> ");
}

void LockWaits::end_wait(const std::vector<std::string>& chain) {
  if (chain.size() < 2) return;
  MutexLock lock(mu_);
  auto it =
      std::find(edges_.begin(), edges_.end(), std::pair{chain[chain.size() - 2], chain.back()});
  if (it != edges_.end()) edges_.erase(it);
  // An edge that outlives its wait can only make another process see a
  // cycle that is not there: it fails a request but hangs none.
  (void)publish();
}

Result<void> LockWaits::publish() {
  std::string file = path::join(dir_, std::to_string(::getpid()));
  if (edges_.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_error("remove", file, errno);
    return {};
  }
  std::string text;
  for (const auto& [from, to] : edges_) text += from + "\n" + to + "\n";
  auto written = [&]() -> Result<void> {
    TRY(make_dirs(dir_));
    return atomic_write(file, text);
  }();
  if (!written) return wrap(written.error(), "announce lock wait");
  return {};
}

}  // namespace yot
