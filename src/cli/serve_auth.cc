/*
 * Decides what access an Authorization header value grants, from a list of tokens. Parsing keeps a
 * digest and a read-only flag for each token, not its text; a check extracts the presented token,
 * hashes it and compares digests. Both sides must therefore use the same hash. A missing,
 * malformed or unknown token gives no access instead of an error.
 */
#include "cli/serve_auth.h"

#include <cctype>
#include <optional>

#include "base/fs.h"
#include "base/lines.h"
#include "base/strings.h"
#include "store/hash.h"

namespace yot {
namespace {

// Standard base64, padding optional; nullopt on any other byte.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    // Four characters carry 24 bits, which make three bytes: "TWFu" is 19, 22, 5, 46 and decodes
    // to "Man".
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Two characters left over hold 12 bits, one byte and 4 spare bits, so "TQ" gives "M"; three
  // hold 18 bits, two bytes and 2 spare.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  // A lone character has only 6 bits, too few for a byte.
  if (count == 1) return std::nullopt;
  return out;
}

// Only the text is lowered, so word must be given in lower case. A space has to follow it: "Bearer
// x" matches, "Bearer" and "bearerx" do not.
bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() <= word.size() || text[word.size()] != ' ') return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Equal digests, looking at every byte whatever the first difference.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string presented_token(std::string_view authorization) {
  authorization = trim(authorization);
  if (starts_with_word(authorization, "bearer")) return std::string(trim(authorization.substr(7)));
  if (starts_with_word(authorization, "basic")) {
    std::optional<std::string> pair = base64_decode(trim(authorization.substr(6)));
    if (!pair) return "";
    // Basic credentials are user:password. The user name is ignored and the token is everything
    // after the first colon, so "ci:a:b" gives "a:b".
    size_t colon = pair->find(':');
    return colon == std::string::npos ? "" : pair->substr(colon + 1);
  }
  return "";
}

Result<ServeTokens> ServeTokens::parse(std::string_view text, std::string_view where) {
  ServeTokens tokens;
  int line_no = 0;
  TRY(for_each_line(text, [&](std::string_view raw) -> Result<void> {
    ++line_no;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return {};
    std::vector<std::string> words = split_fields(line);
    if (words.size() > 2 || (words.size() == 2 && words[1] != "read-only")) {
      return make_error("{}:{}: expected a token, optionally followed by read-only", where,
                        line_no);
    }
    tokens.entries_.push_back({hash_bytes(words[0]), words.size() == 2});
    return {};
  }));
  // A text with only blank lines and comments is an error, so a successful parse has at least one
  // entry.
  if (tokens.entries_.empty()) return make_error("{}: no tokens", where);
  return tokens;
}

Result<ServeTokens> ServeTokens::load(const std::string& path) {
  TRY_ASSIGN(std::string text, read_file(path));
  return parse(text, path);
}

Access ServeTokens::check(std::string_view authorization) const {
  std::string token = presented_token(authorization);
  if (token.empty()) return Access::kNone;
  const std::string digest = hash_bytes(token);
  Access best = Access::kNone;
  for (const Entry& e : entries_) {
    // No early exit: every entry is compared.
    if (same_digest(digest, e.digest)) {
      Access a = e.read_only ? Access::kRead : Access::kWrite;
      // A token listed both with and without read-only gets the stronger access, whatever the
      // order of its lines; this needs Access values to rise from kNone through kRead to kWrite.
      if (a > best) best = a;
    }
  }
  return best;
}

}  // namespace yot
