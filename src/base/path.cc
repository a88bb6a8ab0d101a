/*
 * Computes paths from their text alone. The functions join and dir pass their results through
 * clean, and rel cleans both inputs before it compares them element by element with split. By
 * contrast, base and is_local take the text as given.
 */
#include "base/path.h"

#include <vector>

namespace yot::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // Length of out that ".." may not remove: the root slash, or the leading
  // run of ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Cuts the last element and its slash: "abc/def" shrinks to "abc", while "/a" stops at the
        // root slash and leaves "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Raises the floor past this "..", so that a second one is appended and does not cancel
        // it: "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (i < n && p[i] != '/') out += p[i++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  // The empty text must not reach clean, which would turn it into ".".
  if (joined.empty()) return "";
  return clean(joined);
}

std::string join(std::string_view a, std::string_view b) { return join({a, b}); }

std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    // Without a further slash j is p.size(), so i passes the end and the loop stops.
    i = j + 1;
  }
  return out;
}

std::optional<std::string> rel(std::string_view base_path, std::string_view target) {
  std::string b = clean(base_path);
  std::string t = clean(target);
  if (b == t) return ".";
  // "." means no elements; kept, it would count as one to climb out of, and "." to "a/b" would
  // give "../a/b".
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  if (is_abs(b) != is_abs(t)) return std::nullopt;
  auto be = split(b);
  auto te = split(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A ".." left in base after the common part would need knowledge of the
  // directory above, which a lexical operation does not have.
  for (size_t k = common; k < be.size(); ++k) {
    if (be[k] == "..") return std::nullopt;
  }
  std::string out;
  // One ".." for each base element left over: from "/a/b/c" to "/a/x" only "a" is common, which
  // gives "../../x".
  for (size_t k = common; k < be.size(); ++k) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t k = common; k < te.size(); ++k) {
    if (!out.empty()) out += '/';
    out.append(te[k]);
  }
  return out.empty() ? "." : out;
}

std::string dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so "/a" gives "/" and not an empty text that cleans to ".".
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// Nothing is cleaned first, so "a/../b" is refused although it never leaves its start.
bool is_local(std::string_view p) {
  if (p.empty() || is_abs(p)) return false;
  for (std::string_view e : split(p)) {
    if (e == "..") return false;
  }
  return true;
}

}  // namespace yot::path
