/*
 * Turns the text of a compiler's depfile into a list of paths in stages: continuations are joined
 * over the whole text, the result is split into one rule per line, and each rule is scanned for
 * the words after its colon. Joining comes first because one rule may span several lines. Reading
 * from a file puts a bounded read before these stages and path resolution after them. The first
 * error ends the work without a partial list.
 */
#include "protocol/depfile.h"

#include <unordered_set>

#include "base/fs.h"
#include "base/lines.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace yot {

std::string join_depfile_continuations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t after = i + 1;
    if (after < text.size() && text[after] == '\n') {
      after += 1;
    } else if (after + 1 < text.size() && text[after] == '\r' && text[after + 1] == '\n') {
      after += 2;
    } else {
      // An escape for the rule parser: keep the backslash and its byte.
      out.push_back(c);
      if (after < text.size()) out.push_back(text[after]);
      // Stepping over both bytes keeps the second backslash of a pair from starting a
      // continuation, so after two backslashes a newline still ends the rule.
      i = after + 1;
      continue;
    }
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    i = after;
  }
  return out;
}

std::vector<std::string> split_depfile_rules(std::string_view text) {
  std::vector<std::string> rules;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    piece = trim(piece);
    if (!piece.empty()) rules.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return rules;
}

Result<std::vector<std::string>> parse_depfile_rule(std::string_view rule) {
  std::vector<std::string> prereqs;
  std::string word;
  bool after_colon = false;
  bool escape = false;
  auto end_word = [&] {
    // Words that end before the colon are dropped here: `a.o b.o: x.h` yields only x.h.
    if (!word.empty() && after_colon) prereqs.push_back(word);
    word.clear();
  };
  for (char c : rule) {
    if (escape) {
      word.push_back(c);
      escape = false;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t': end_word(); break;
      case ':':
        if (after_colon) {
          word.push_back(c);
        } else {
          word.clear();  // a target
          after_colon = true;
        }
        break;
      case '\\': escape = true; break;
      default: word.push_back(c); break;
    }
  }
  if (escape) return make_error("unterminated escape in depfile rule {}", quote(rule));
  end_word();
  if (!after_colon) return make_error("missing ':' in depfile rule {}", quote(rule));
  return prereqs;
}

Result<std::vector<std::string>> parse_depfile(std::string_view text) {
  std::vector<std::string> words;
  for (const std::string& rule : split_depfile_rules(join_depfile_continuations(text))) {
    TRY_ASSIGN(std::vector<std::string> prereqs, parse_depfile_rule(rule));
    for (std::string& w : prereqs) words.push_back(std::move(w));
  }
  return words;
}

Result<std::string> read_depfile(const std::string& path) {
  TRY_ASSIGN(std::string text, read_regular_file(path, kMaxDepfileBytes));
  // The empty callback makes this purely a check for overlong lines. It sees lines as stored,
  // before joining, so a long rule spread over short lines passes.
  TRY(for_each_file_line(text, path, [](std::string_view) {}));
  return text;
}

Result<std::vector<std::string>> parse_depfile_file(const std::string& path) {
  TRY_ASSIGN(std::string text, read_depfile(path));
  TRY_ASSIGN(std::vector<std::string> words, parse_depfile(text));
  std::string dir = path::dir(path);
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const std::string& w : words) {
    std::string p = path::is_abs(w) ? path::clean(w) : path::join(dir, w);
    // The set keeps its own copy, which leaves p free to be moved. Comparing cleaned paths makes
    // `./a.h` and `a.h` one entry.
    if (seen.insert(p).second) paths.push_back(std::move(p));
  }
  return paths;
}

}  // namespace yot
