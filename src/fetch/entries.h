// `.fetch` files: named entries that pin an external file by its content.
//
// Each entry gives the BLAKE2b-256 hash of a file and one or more URLs
// (mirrors) that serve identical bytes:
//
//   # comment lines start with "#" and are skipped anywhere
//   zlib 0123...cdef        a header: name, one space, 64 hex digits
//   https://a/zlib.tar.gz   one URL per line, taken whole
//   https://b/zlib.tar.gz
//                           an empty line (or the end) ends the entry
//
// Lines are trimmed of white space before they are looked at. Outside an
// entry a non-empty line is a header; inside one, every non-empty line that
// is not a comment is a URL, so a header written straight after a URL line
// without an empty line between is one more URL of the entry before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot::fetch {

struct Entry {
  std::string name;               // a shell identifier, unique in its file
  std::string hash;               // 64 hex digits as written
  std::vector<std::string> urls;  // at least one, tried in this order

  bool operator==(const Entry&) const = default;
};

// The entries of a `.fetch` file in file order. An open error is returned
// unchanged; the other errors name the file and, for a bad header, the
// line: "deps.fetch:3: duplicate name \"zlib\"".
Result<std::vector<Entry>> parse_file(const std::string& path);

// The same for text already read; `path` names it in messages. Errors:
//   "<path>:<n>: expected '<name> <hash>', got \"<line>\""
//   "<path>:<n>: invalid name \"<name>\" (must be a valid shell identifier)"
//   "<path>:<n>: hash must be 64 hex chars, got <length>"
//   "<path>:<n>: invalid hex in hash: <reason>" (also for upper case, which
//   could never match a computed hash)
//   "<path>:<n>: duplicate name \"<name>\""
//   "<path>: entry \"<name>\" has no URLs"
//   "<path>:<n>: line too long" for a line over 65,535 bytes.
Result<std::vector<Entry>> parse_entries(std::string_view text, std::string_view path);

// Appends a new entry to the file (created with mode 0644 if missing) with
// one write, leaving exactly one empty line before it. Everything is checked
// first, so a failure leaves the file as it was: the name, the hash (in
// lower case, as the parser wants it), at
// least one URL ("at least one URL required"), that every URL reads back
// as itself, and that the existing content parses ("parse existing
// <path>: ...") and has no entry of the name ("<path>: entry \"<name>\"
// already exists"). A file that cannot be read counts as empty. No lock is
// taken: two concurrent appends of one name may both pass the check.
Result<void> append_entry(const std::string& path, std::string_view name, std::string_view hash,
                          const std::vector<std::string>& urls);

// Whether `name` matches ^[A-Za-z_][A-Za-z0-9_]*$.
bool is_valid_name(std::string_view name);

// Success when `hash` is 64 characters of hexadecimal in either case (an
// inline fetch of an upper-case hash fails later, with a mismatch);
// otherwise "hash must be 64 hex chars, got <length>" or "invalid hex in
// hash: invalid byte: U+0067 'g'".
Result<void> check_entry_hash(std::string_view hash);

}  // namespace yot::fetch
