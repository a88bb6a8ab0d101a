#include "base/temp_name.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/spawn.h"

namespace yot {
namespace {

constexpr std::string_view kPrefix = "yot-";
constexpr size_t kRandomChars = 6;  // what mkdtemp and mkostemp put in

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string temp_template(std::string_view kind) {
  return path::join(temp_dir(), fmt::format("{}{}-{}-XXXXXX", kPrefix, kind, ::getpid()));
}

std::optional<pid_t> temp_name_owner(std::string_view name) {
  // "yot-<kind>-<pid>-<6 letters or digits>", read from the end, since the
  // kind may hold "-".
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < kRandomChars + 1) return std::nullopt;
  std::string_view random = name.substr(name.size() - kRandomChars);
  if (!std::all_of(random.begin(), random.end(), is_alnum)) return std::nullopt;
  name.remove_suffix(kRandomChars);
  if (!name.ends_with('-')) return std::nullopt;
  name.remove_suffix(1);
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;  // no kind
  return parse_pid(name.substr(dash + 1));
}

}  // namespace yot
