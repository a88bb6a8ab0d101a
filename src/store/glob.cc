#include "store/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/walk.h"

namespace yot {
namespace {

constexpr uint32_t kRuneError = 0xFFFD;

struct Rune {
  uint32_t value;
  size_t size;
};

// Decodes the first UTF-8 code point of s. An invalid or truncated encoding
// (including overlong forms, surrogates and values past U+10FFFF) decodes
// as U+FFFD of size 1; an empty text as U+FFFD of size 0.
Rune decode_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(uint32_t{b0} & 0x1F) << 6 | (b(1) & 0x3F), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {(uint32_t{b0} & 0x0F) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3F), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {
          (uint32_t{b0} & 0x07) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3F),
          4};
    }
  }
  return {kRuneError, 1};
}

// One character of a class, possibly escaped; false for a malformed class.
bool class_char(std::string_view& chunk, uint32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  Rune rune = decode_rune(chunk);
  if (rune.value == kRuneError && rune.size == 1) return false;
  chunk.remove_prefix(rune.size);
  r = rune.value;
  return !chunk.empty();  // a class must still be closed
}

struct ChunkMatch {
  std::string_view rest;  // what is left of the name after the chunk
  bool ok = false;
  bool bad = false;  // malformed chunk
};

// Matches a chunk (a pattern piece without unescaped stars) against the
// start of s. After a mismatch the rest of the chunk is still scanned, so a
// malformed chunk is reported whatever the name.
ChunkMatch match_chunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        uint32_t r = 0;
        if (!failed) {
          Rune rune = decode_rune(s);
          r = rune.value;
          s.remove_prefix(rune.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          uint32_t lo = 0;
          if (!class_char(chunk, lo)) return {{}, false, true};
          uint32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!class_char(chunk, hi)) return {{}, false, true};
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(decode_rune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {{}, false, true};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {};
  return {s, true, false};
}

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the following chunk, up to the next star
// outside a class.
Chunk scan_chunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// Whether the text has a character that makes it a pattern rather than a
// literal name; an escape counts, since it must be removed to compare.
bool has_meta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// An entry found by the expansion, with its own kind (links not followed).
struct Found {
  std::string path;
  EntryKind kind;
};

// The entry's own kind, or nullopt when it does not exist.
std::optional<EntryKind> lstat_kind(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
  if (S_ISLNK(st.st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

// Joins a directory from the expansion with a name: "/" + "x" is "/x" and
// "." + "x" is "x", as a lexical join gives.
std::string join_name(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// The matches of one element `elem` in the directory `dir`. A literal
// element needs no listing: the entry exists or not. A listing reports
// each entry's kind, which spares the caller a status query for most.
Result<void> expand_element(const Found& dir, std::string_view elem, std::vector<Found>& out) {
  // A listing holds neither "" nor "." nor "..", so those never match; a
  // file has no entries.
  if (elem.empty() || elem == "." || elem == ".." || dir.kind == EntryKind::kFile) return {};
  if (!has_meta(elem)) {
    std::string p = join_name(dir.path, elem);
    if (auto kind = lstat_kind(p)) out.push_back(Found{std::move(p), *kind});
    return {};
  }
  // A listing of one directory: the walk's first level, each entry skipped
  // instead of entered. A missing or unreadable directory matches nothing,
  // so only the pattern's own error is passed on.
  std::optional<Error> bad;
  (void)walk_sorted(dir.path, [&](const WalkEntry& e) -> Result<WalkAction> {
    auto matched = shell_match(elem, e.rel);
    if (!matched) {
      bad = matched.error();
      return matched.error();
    }
    if (*matched) out.push_back(Found{join_name(dir.path, e.rel), e.kind});
    return WalkAction::kSkipDir;
  });
  if (bad) return *bad;
  return {};
}

// Expands the directory part first and then each element below it, as the
// shell does. A loop rather than recursion on the directory part: a pattern
// can hold thousands of elements, and globs run on threads with small
// stacks.
Result<void> expand_into(std::string_view pattern, std::vector<Found>& out) {
  // The elements below the first directory without metacharacters, last
  // element first.
  std::vector<std::string_view> elems;
  std::string_view dir_pattern = pattern;
  std::string start;
  for (;;) {
    // Check each pattern first, so a malformed one is an error even when a
    // directory it names is missing.
    TRY(shell_match(dir_pattern, ""));
    if (!has_meta(dir_pattern)) {
      // Only the whole pattern gets here: directory parts with no
      // metacharacters end the loop below.
      std::string p(dir_pattern);
      if (auto kind = lstat_kind(p)) out.push_back(Found{std::move(p), *kind});
      return {};
    }
    size_t slash = dir_pattern.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? "" : dir_pattern.substr(0, slash + 1);
    elems.push_back(dir_pattern.substr(dir.size()));
    // Drop the trailing slash, keeping "/" and making "" into ".".
    std::string_view clean_dir = dir.empty()       ? "."
                                 : dir.size() == 1 ? "/"
                                                   : dir.substr(0, dir.size() - 1);
    if (!has_meta(clean_dir)) {
      start = clean_dir;
      break;
    }
    if (clean_dir == dir_pattern) return bad_pattern_error();
    dir_pattern = clean_dir;
  }
  // The first directory's kind is not known; the listing finds out.
  std::vector<Found> level{Found{std::move(start), EntryKind::kOther}};
  for (auto elem = elems.rbegin(); elem != elems.rend(); ++elem) {
    std::vector<Found> next;
    for (const Found& d : level) TRY(expand_element(d, *elem, next));
    level = std::move(next);
  }
  for (Found& f : level) out.push_back(std::move(f));
  return {};
}

void split_elements(std::string_view p, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(p.substr(start));
      return;
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
}

Glob::Element prepare_element(std::string_view e) {
  using Kind = Glob::Element::Kind;
  if (e == "**") return {Kind::kDoubleStar, {}};
  if (!shell_match(e, "")) return {Kind::kNever, {}};
  if (!has_meta(e)) return {Kind::kLiteral, std::string(e)};
  size_t stars = e.find_first_not_of('*');
  if (stars == std::string_view::npos) return {Kind::kAny, {}};
  if (stars > 0 && !has_meta(e.substr(stars))) return {Kind::kSuffix, std::string(e.substr(stars))};
  return {Kind::kPattern, std::string(e)};
}

bool match_element(const Glob::Element& e, std::string_view name) {
  using Kind = Glob::Element::Kind;
  switch (e.kind) {
    case Kind::kLiteral: return name == e.text;
    case Kind::kAny: return name.find('/') == std::string_view::npos;
    case Kind::kSuffix: return name.ends_with(e.text) && name.find('/') == std::string_view::npos;
    case Kind::kPattern: {
      auto r = shell_match(e.text, name);
      return r && *r;
    }
    case Kind::kNever:
    case Kind::kDoubleStar: return false;
  }
  return false;
}

// Matches path elements against pattern elements by tracking every pattern
// position the path so far can have reached: time bounded by the product of
// the two lengths, and no recursion, however many `**` a pattern holds.
bool match_elements(const std::vector<Glob::Element>& pat,
                    const std::vector<std::string_view>& path) {
  using Kind = Glob::Element::Kind;
  std::vector<char> live(pat.size() + 1, 0);
  std::vector<char> next(pat.size() + 1, 0);
  // A `**` may take no element: reaching it reaches the position after it.
  auto close = [&](std::vector<char>& v) {
    for (size_t i = 0; i < pat.size(); ++i) {
      if (v[i] && pat[i].kind == Kind::kDoubleStar) v[i + 1] = 1;
    }
  };
  live[0] = 1;
  close(live);
  for (std::string_view name : path) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < pat.size(); ++i) {
      if (!live[i]) continue;
      if (pat[i].kind == Kind::kDoubleStar) {
        next[i] = 1;
      } else if (match_element(pat[i], name)) {
        next[i + 1] = 1;
      } else {
        continue;
      }
      any = true;
    }
    if (!any) return false;
    close(next);
    live.swap(next);
  }
  return live[pat.size()] != 0;
}

}  // namespace

Error bad_pattern_error() { return Error("syntax error in pattern", ErrorCode::kInvalid); }

Result<bool> shell_match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scan_chunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless it has a "/".
      return name.find('/') == std::string_view::npos;
    }
    ChunkMatch m = match_chunk(c.chunk, name);
    // The last chunk must use up the name; earlier ones may leave a rest.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return bad_pattern_error();
    bool found = false;
    if (c.star) {
      // Let the star take i+1 bytes, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = match_chunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          found = true;
          break;
        }
        if (t.bad) return bad_pattern_error();
      }
    }
    if (found) continue;
    // No match; still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scan_chunk(pattern);
      pattern = rest.rest;
      if (match_chunk(rest.chunk, "").bad) return bad_pattern_error();
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> expand_pattern(std::string_view pattern) {
  std::vector<Found> found;
  TRY(expand_into(pattern, found));
  std::vector<std::string> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.path));
  return out;
}

std::string base_dir(std::string_view pattern) {
  size_t meta = pattern.find_first_of("*?[");
  std::string_view prefix = meta == std::string_view::npos ? pattern : pattern.substr(0, meta);
  return path::dir(prefix);
}

Glob::Glob(std::string_view pattern)
    : pattern_(pattern),
      base_(base_dir(pattern)),
      double_star_(pattern.find("**") != std::string_view::npos) {
  std::string_view rest = pattern.substr(std::min(base_.size(), pattern.size()));
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  rest_ = std::string(rest);
  std::vector<std::string_view> parts;
  split_elements(rest_, parts);
  for (std::string_view part : parts) {
    Element e = prepare_element(part);
    // "**/**" matches what "**" matches; one is enough and saves the
    // quadratic retries.
    if (e.kind == Element::Kind::kDoubleStar && !elements_.empty() &&
        elements_.back().kind == Element::Kind::kDoubleStar) {
      continue;
    }
    elements_.push_back(std::move(e));
  }
}

Glob parse_glob(std::string_view pattern) { return Glob(pattern); }

bool Glob::match_path(std::string_view rel, std::vector<std::string_view>& parts) const {
  using Kind = Element::Kind;
  // Shortcuts for the common shapes, which decide on the last element alone
  // without splitting the path: "**" and "**/<element>".
  const size_t n = elements_.size();
  if (n == 1 && elements_[0].kind == Kind::kDoubleStar) return true;
  if (n > 0 && elements_[n - 1].kind != Kind::kDoubleStar) {
    // The last pattern element can only match the last path element.
    size_t slash = rel.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (!match_element(elements_[n - 1], last)) return false;
    if (n == 2 && elements_[0].kind == Kind::kDoubleStar) return true;
  }
  split_elements(rel, parts);
  return match_elements(elements_, parts);
}

bool Glob::match(std::string_view rel) const {
  std::vector<std::string_view> parts;
  return match_path(rel, parts);
}

Result<std::vector<std::string>> Glob::walk() const {
  std::vector<std::string> out;
  if (!double_star_) {
    std::vector<Found> found;
    TRY(expand_into(pattern_, found));
    for (Found& f : found) {
      // Keep what is no directory when links are followed. The kind from
      // the listing settles files and directories without a status query.
      if (f.kind == EntryKind::kDir) continue;
      if (f.kind != EntryKind::kFile) {
        struct stat st;
        if (::stat(f.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      }
      out.push_back(std::move(f.path));
    }
    return out;
  }
  std::vector<std::string_view> parts;
  std::string prefix = base_;
  if (prefix != "/") prefix += '/';
  TRY(walk_sorted(base_, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == EntryKind::kDir) return WalkAction::kContinue;
    if (match_path(e.rel, parts)) {
      std::string full;
      full.reserve(prefix.size() + e.rel.size());
      full.append(prefix);
      full.append(e.rel);
      out.push_back(std::move(full));
    }
    return WalkAction::kContinue;
  }));
  return out;
}

Result<std::vector<std::string>> Glob::eval() const {
  TRY_ASSIGN(std::vector<std::string> out, walk());
  // Walk order is nearly byte order already ("a-b" sorts before "a/c" but
  // is walked after it), so most results need no sort at all.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace yot
