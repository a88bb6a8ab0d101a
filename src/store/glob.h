// Glob patterns: the files a recipe depends on through `src-glob`, and the
// directories watch mode watches. A pattern is an absolute, lexically clean
// path whose elements use shell-style matching:
//
//   *        any run of characters (within one element)
//   ?        any one character (UTF-8 code point)
//   [a-z0-9] one character from a class of characters and ranges; [^...]
//            negates; "\" escapes a character inside and outside classes
//   **       as a whole element: any number of whole path elements
//
// Leading dots are matched like any other character. A malformed class
// ("[a", "[]", "[z-]") is the error "syntax error in pattern" for a pattern
// without "**"; inside "**" matching it simply matches nothing.
//
// A pattern without "**" is expanded element by element: only elements
// with meta characters list their directory, literal elements are looked
// up directly, and missing directories match nothing. A pattern with "**"
// walks its base directory (the directory before the first meta character)
// in lexical order without following links, and a missing base directory is
// the walk's error. Either way only non-directories are results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

// The error of a malformed pattern: "syntax error in pattern".
Error bad_pattern_error();

// Shell-style match of `name` against `pattern`, where "*" and "?" do not
// match "/" (so a whole path may be matched element for element). Returns
// the bad-pattern error for a malformed pattern, also when the name fails
// to match before the malformed part is reached.
Result<bool> shell_match(std::string_view pattern, std::string_view name);

// Expands a path pattern against the file system, as a shell would: the
// matching paths of existing entries of any kind, each directory's matches
// in byte order. Missing or unreadable directories match nothing; the only
// error is a malformed pattern.
Result<std::vector<std::string>> expand_pattern(std::string_view pattern);

// The base directory of a pattern: the directory part of the pattern up to
// its first "*", "?" or "[" ("/p/src/**/*.c" -> "/p/src", "/*.c" -> "/"),
// or of the whole pattern when it has none ("/p/src/main.c" -> "/p/src").
std::string base_dir(std::string_view pattern);

class Glob {
 public:
  Glob() = default;
  // See parse_glob.
  explicit Glob(std::string_view pattern);

  const std::string& pattern() const { return pattern_; }
  // The base directory (base_dir of the pattern).
  const std::string& base() const { return base_; }
  // The pattern after the base and one "/": "**/*.c" for "/p/src/**/*.c".
  const std::string& rest() const { return rest_; }
  bool has_double_star() const { return double_star_; }

  // The matching files (everything but directories), sorted byte-wise.
  Result<std::vector<std::string>> eval() const;
  // The same in walk order, unsorted.
  Result<std::vector<std::string>> walk() const;
  // Whether a path relative to the base matches the rest, element by
  // element ("**" takes any number of whole elements, including none).
  bool match(std::string_view rel) const;

  // One element of the rest, prepared for matching.
  struct Element {
    enum class Kind { kDoubleStar, kLiteral, kAny, kSuffix, kPattern, kNever };
    Kind kind;
    std::string text;  // the literal, the suffix after the stars, or the pattern
  };

 private:
  // match() with a scratch vector for the split path.
  bool match_path(std::string_view rel, std::vector<std::string_view>& parts) const;

  std::string pattern_;
  std::string base_;
  std::string rest_;
  bool double_star_ = false;
  std::vector<Element> elements_;
};

// Splits a pattern into its base directory and the rest.
Glob parse_glob(std::string_view pattern);

}  // namespace yot
