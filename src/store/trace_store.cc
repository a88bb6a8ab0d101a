/*
 * Keeps each trace as one small text file whose path is derived from its key. Writers check the
 * key, build the whole line and hand it to atomic_write; readers check the key, read the file and
 * parse it, turning every failure into nullopt. The object holds only paths, so all its methods
 * are const.
 */
#include "store/trace_store.h"

#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "store/atomic_fs.h"
#include "store/cas.h"
#include "store/hash.h"

namespace yot {
namespace {

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing white space leaves i equal to start, so "a b\n" gives two fields and no empty
    // third.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

TraceStore::TraceStore(std::string_view dir)
    : dir_(path::clean(dir)),
      shallow_dir_(path::join({dir_, "trace", "shallow"})),
      deep_dir_(path::join({dir_, "trace", "deep"})) {}

Result<void> TraceStore::init() const {
  TRY(make_dirs(shallow_dir_));
  TRY(make_dirs(deep_dir_));
  return {};
}

std::string TraceStore::shallow_path(std::string_view key) const {
  return hash_prefix_path(shallow_dir_, key);
}

std::string TraceStore::deep_path(std::string_view key) const {
  return hash_prefix_path(deep_dir_, key);
}

std::optional<std::string> TraceStore::read_trace(std::string_view key) const {
  // Checked before a path is built, since the path functions expect the hash form.
  if (!is_hash(key)) return std::nullopt;
  auto text = read_file(shallow_path(key));
  if (!text) return std::nullopt;
  return std::string(trim_space(*text));
}

Result<void> TraceStore::write_trace(std::string_view key, std::string_view tree_hash) const {
  TRY(check_hash(key));
  std::string text;
  text.reserve(tree_hash.size() + 1);
  text.append(tree_hash);
  text += '\n';
  return atomic_write(shallow_path(key), text);
}

std::optional<DeepTrace> TraceStore::read_deep_trace(std::string_view key) const {
  if (!is_hash(key)) return std::nullopt;
  auto text = read_file(deep_path(key));
  if (!text) return std::nullopt;
  std::vector<std::string_view> f = fields(*text);
  if (f.size() != 2) return std::nullopt;
  return DeepTrace{std::string(f[0]), std::string(f[1])};
}

// The stamp must be non-empty and free of white space: "a b" would make three fields, which
// read_deep_trace reports as a miss.
Result<void> TraceStore::write_deep_trace(std::string_view key, std::string_view tree_hash,
                                          std::string_view stamp) const {
  TRY(check_hash(key));
  std::string text;
  text.reserve(tree_hash.size() + stamp.size() + 2);
  text.append(tree_hash);
  text += ' ';
  text.append(stamp);
  text += '\n';
  return atomic_write(deep_path(key), text);
}

}  // namespace yot
