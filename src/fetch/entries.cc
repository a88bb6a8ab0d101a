/*
 * Reads .fetch text into entries and appends new ones, applying the same name and hash rules in
 * both directions. Parsing is a small state machine fed line by line, where an open entry decides
 * whether a line is a header or a URL. Appending runs its checks, parses the existing content with
 * that same parser, and opens the file for writing after that. Hashes are checked at two levels:
 * either case is hexadecimal, but a hash kept in a file must be lower case.
 */
#include "fetch/entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/lines.h"
#include "base/quote.h"
#include "base/strings.h"

namespace yot::fetch {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The decoder's complaint about a byte: the code point, and the character
// itself when it prints.
std::string invalid_byte(char c) {
  // A plain char may be negative, so it is widened as unsigned: byte 0xC3 gives "U+00C3". 'g'
  // gives "U+0067 'g'", while a tab gives just "U+0009".
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f) return fmt::format("invalid byte: U+{:04X} '{}'", b, c);
  return fmt::format("invalid byte: U+{:04X}", b);
}

// Reports the first bad character and does not look at the length, so callers check that
// themselves; an empty string passes.
Result<void> check_hex(std::string_view hash) {
  for (char c : hash) {
    if (!is_hex_digit(c)) return Error(invalid_byte(c), ErrorCode::kInvalid);
  }
  return {};
}

// A hash kept in a .fetch file must be able to match a computed one, and
// those are lower case: a file that accepted "ABC…" would fail every fetch
// with a mismatch instead of saying what is wrong.
Result<void> check_stored_hex(std::string_view hash) {
  // The whole hash is checked for hex first, so "Fz" is reported for its 'z' and not for the
  // upper-case 'F'.
  TRY(check_hex(hash));
  for (char c : hash) {
    if (c >= 'A' && c <= 'F') {
      return Error(invalid_byte(c) + " (hashes are written in lower case)", ErrorCode::kInvalid);
    }
  }
  return {};
}

// Why a URL cannot be written as one line of an entry, or nothing. The
// parser trims lines, ends the entry at an empty one and skips "#" lines,
// so such a URL would come back changed or break the file.
std::optional<std::string> unstorable_url(std::string_view url) {
  // Tested before trimming, so that a break at either end is caught too.
  if (url.find_first_of("\n\r") != std::string_view::npos) return "it holds a line break";
  // The parser judges trimmed lines, so "  #x" has to count as a comment here as well.
  std::string_view t = trim(url);
  if (t.empty()) return "it is empty";
  if (t.starts_with('#')) return "it starts with \"#\"";
  return std::nullopt;
}

}  // namespace

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Digits are accepted from the second character on: "A9" passes, "9lives" does not.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<void> check_entry_hash(std::string_view hash) {
  if (hash.size() != 64) return make_error("hash must be 64 hex chars, got {}", hash.size());
  if (auto hex = check_hex(hash); !hex) return wrap(hex.error(), "invalid hex in hash");
  return {};
}

Result<std::vector<Entry>> parse_entries(std::string_view text, std::string_view path) {
  std::vector<Entry> entries;
  // The parser's state: while empty, the next line with content is a header; while set, it is a
  // URL.
  std::optional<Entry> current;
  std::set<std::string, std::less<>> seen;
  size_t line_no = 0;
  // Needs an open entry, which both callers check. The reset matters because a moved-from optional
  // still holds a value, and the next header would then be taken for a URL.
  auto finish = [&]() -> Result<void> {
    if (current->urls.empty()) {
      return make_error("{}: entry {} has no URLs", path, quote(current->name));
    }
    entries.push_back(std::move(*current));
    current.reset();
    return {};
  };
  auto visit = [&](std::string_view raw) -> Result<void> {
    // Counted before any return, so blank and comment lines are included in reported line numbers.
    ++line_no;
    std::string_view line = trim(raw);
    if (line.empty()) {
      if (current) TRY(finish());
      return {};
    }
    // Comes before the test for an open entry, so a comment neither ends an entry nor becomes one
    // of its URLs.
    if (line.starts_with('#')) return {};
    if (current) {
      current->urls.emplace_back(line);
      return {};
    }
    size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return make_error("{}:{}: expected '<name> <hash>', got {}", path, line_no, quote(line));
    }
    std::string_view name = line.substr(0, space);
    // Trimming allows extra spaces before the hash. A space inside it stays and counts: 30 + 1 +
    // 33 characters pass the length check and fail as U+0020.
    std::string_view hash = trim(line.substr(space + 1));
    if (!is_valid_name(name)) {
      return make_error("{}:{}: invalid name {} (must be a valid shell identifier)", path, line_no,
                        quote(name));
    }
    if (hash.size() != 64) {
      return make_error("{}:{}: hash must be 64 hex chars, got {}", path, line_no, hash.size());
    }
    if (auto hex = check_stored_hex(hash); !hex) {
      return wrap(hex.error(), "{}:{}: invalid hex in hash", path, line_no);
    }
    // Names are recorded at the header, so a duplicate is reported with its own line number before
    // its URLs are read.
    if (!seen.emplace(name).second) {
      return make_error("{}:{}: duplicate name {}", path, line_no, quote(name));
    }
    current = Entry{std::string(name), std::string(hash), {}};
    return {};
  };
  TRY(for_each_file_line(text, path, visit));
  // Text may end without an empty line, which leaves the last entry still open here.
  if (current) TRY(finish());
  return entries;
}

Result<std::vector<Entry>> parse_file(const std::string& path) {
  TRY_ASSIGN(std::string text, read_file(path));
  return parse_entries(text, path);
}

Result<void> append_entry(const std::string& path, std::string_view name, std::string_view hash,
                          const std::vector<std::string>& urls) {
  if (!is_valid_name(name)) {
    return make_error("invalid name {} (must be a valid shell identifier)", quote(name));
  }
  TRY(check_entry_hash(hash));
  // The check before this one accepts upper case, which the parser would refuse on the next read.
  if (auto hex = check_stored_hex(hash); !hex) return wrap(hex.error(), "invalid hex in hash");
  if (urls.empty()) return Error("at least one URL required", ErrorCode::kInvalid);
  for (const std::string& url : urls) {
    if (auto why = unstorable_url(url)) {
      return make_error("URL {} cannot be stored in a .fetch file: {}", quote(url), *why);
    }
  }

  std::string old;
  // A failed read leaves the text empty. For a directory, the error then comes from the open
  // below.
  if (auto text = read_file(path)) old = std::move(*text);
  // Also refuses a file whose last entry has no URLs yet.
  auto existing = parse_entries(old, path);
  if (!existing) return wrap(existing.error(), "parse existing {}", path);
  for (const Entry& e : *existing) {
    if (e.name == name) return make_error("{}: entry {} already exists", path, quote(name));
  }

  std::string text;
  // Completes the separator from what is there: "u" needs two line breaks, "u\n" one and "u\n\n"
  // none.
  if (old.empty() || old.ends_with("\n\n")) {
    // Nothing to separate, or an empty line already there.
  } else if (old.ends_with('\n')) {
    text = "\n";
  } else {
    text = "\n\n";
  }
  text += fmt::format("{} {}\n", name, hash);
  for (const std::string& url : urls) {
    text += url;
    text += '\n';
  }

  // O_APPEND writes at the current end of the file, even if it has grown since it was read.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("open", path, errno);
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once because close may overwrite errno. The descriptor is closed before any error is
  // returned, and a write error is reported ahead of a close error.
  int write_errno = errno;
  int closed = ::close(fd);
  int close_errno = errno;
  if (n < 0) return os_error("write", path, write_errno);
  if (static_cast<size_t>(n) != text.size()) return make_error("write {}: short write", path);
  if (closed != 0) return os_error("close", path, close_errno);
  return {};
}

}  // namespace yot::fetch
