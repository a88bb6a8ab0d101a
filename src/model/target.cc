// Target forms, the two label parsers and the checks that keep a target's
// directories below their base.
#include "model/target.h"

#include "base/path.h"
#include "base/quote.h"
#include "base/separators.h"
#include "store/hash.h"

namespace yot {
namespace {

Error invalid(std::string_view input, std::string_view reason) {
  return Error(fmt::format("invalid target {}: {}", quote(input), reason), ErrorCode::kInvalid);
}

// Splits "label<1F>arg<1F>arg" into the label and its arguments.
std::string_view split_args(std::string_view encoded, std::vector<std::string>& args) {
  size_t sep = encoded.find(kUnitSep);
  if (sep == std::string_view::npos) return encoded;
  std::string_view label = encoded.substr(0, sep);
  std::string_view rest = encoded.substr(sep + 1);
  for (;;) {
    size_t next = rest.find(kUnitSep);
    args.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return label;
}

// Bytes that would cut a path at the system call (NUL), break a line of a
// metadata file (newline) or split a request encoding (0x1E).
bool has_unsafe_byte(std::string_view s) {
  return s.find_first_of(std::string_view("\0\n\x1e", 3)) != std::string_view::npos;
}

// Whether a "/"-separated path has only ordinary elements: none empty, none
// "." or "..". Such a path stays exactly where it is written when joined.
bool plain_elements(std::string_view p) {
  for (;;) {
    size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    p.remove_prefix(slash + 1);
  }
}

// Whether a "/"-separated path has a ".." element: joined to a base, it can
// climb out of it or land on another target's directories.
bool has_dotdot_element(std::string_view p) {
  for (;;) {
    size_t slash = p.find('/');
    if (p.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
}

// Refuses a target whose directories could land outside their base or on
// another target's.
Result<void> check_safe(const Target& t, std::string_view input) {
  if (has_unsafe_byte(t.repo) || has_unsafe_byte(t.pkg) || has_unsafe_byte(t.name)) {
    return invalid(input, "NUL, newline or 0x1e byte in label");
  }
  if (!t.repo.empty() && !plain_elements(t.repo)) {
    return invalid(input, "repository has an empty, \".\" or \"..\" path element");
  }
  // Packages are taken as written: empty and "." elements (a shell's
  // completion writes "d/") stay below the base when joined.
  if (has_dotdot_element(t.pkg)) return invalid(input, "package has a \"..\" path element");
  if (t.name.find('/') != std::string::npos) return invalid(input, "name contains \"/\"");
  if (t.name == "." || t.name == "..") return invalid(input, "name is \".\" or \"..\"");
  return {};
}

// Splits "pkg:name" at its last ':' into the target; no ':' gives false.
bool split_pkg_name(std::string_view text, Target& t) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  t.pkg = text.substr(0, colon);
  t.name = text.substr(colon + 1);
  return true;
}

}  // namespace

std::string Target::encode() const {
  std::string out;
  if (!repo.empty()) out += "@" + repo;
  out += "//" + pkg + ":" + name;
  for (const std::string& a : args) {
    out += kUnitSep;
    out += a;
  }
  return out;
}

std::string Target::str() const {
  std::string out;
  if (!repo.empty()) out += "@" + repo;
  out += "//" + pkg + ":" + name;
  if (!args.empty()) {
    out += '[';
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out += ',';
      out += args[i];
    }
    out += ']';
  }
  return out;
}

std::string Target::key() const { return repo + "//" + pkg + ":" + name_key(); }

std::string Target::name_key() const {
  if (args.empty()) return name;
  return name + "+" + hash_args(args);
}

std::string_view Target::mode() const {
  size_t tilde = name.rfind('~');
  if (tilde == std::string::npos) return {};
  return std::string_view(name).substr(tilde + 1);
}

std::string_view Target::base_name() const {
  return std::string_view(name).substr(0, name.rfind('~'));
}

std::string Target::mode_dot_suffix() const {
  std::string_view m = mode();
  return m.empty() ? std::string() : "." + std::string(m);
}

Target Target::with_mode(std::string_view m) const {
  if (mode() == m) return *this;
  Target t = *this;
  t.name = std::string(base_name()) + "~" + std::string(m);
  return t;
}

std::string Target::target_dir(std::string_view base) const {
  return path::join({base, repo_dir(repo), pkg, name_key()});
}

std::string Target::out_dir(std::string_view base) const {
  return path::join(target_dir(base), "out");
}

Result<Target> parse_target(std::string_view encoded) {
  Target t;
  std::string_view label = split_args(encoded, t.args);
  if (label.starts_with('@')) {
    size_t slashes = label.find("//", 1);
    if (slashes == std::string_view::npos) return invalid(encoded, "missing // after @repo");
    t.repo = label.substr(1, slashes - 1);
    label.remove_prefix(slashes);
  }
  if (!label.starts_with("//")) return invalid(encoded, "must start with // or @repo//");
  if (!split_pkg_name(label.substr(2), t)) return invalid(encoded, "missing ':'");
  if (t.name.empty()) return invalid(encoded, "empty name");
  TRY(check_safe(t, encoded));
  return t;
}

Result<Target> resolve_target(std::string_view label_in, std::string_view current_pkg) {
  Target t;
  std::string_view label = split_args(label_in, t.args);
  if (label.starts_with('@')) {
    size_t slashes = label.find("//", 1);
    if (slashes == std::string_view::npos) {
      // "@repo" alone names the build target of the repository's root.
      t.repo = label.substr(1);
      t.name = "build";
      TRY(check_safe(t, label_in));
      return t;
    }
    t.repo = label.substr(1, slashes - 1);
    label.remove_prefix(slashes);
  }
  std::string l;
  if (label.starts_with("//")) {
    l = label.substr(2);
  } else if (label.empty()) {
    l = current_pkg;
  } else if (label.starts_with(':')) {
    l = std::string(current_pkg) + std::string(label);
  } else if (!current_pkg.empty()) {
    l = std::string(current_pkg) + "/" + std::string(label);
  } else {
    l = label;
  }
  if (!split_pkg_name(l, t)) {
    t.pkg = l;
    t.name = "build";
  }
  if (t.name.empty()) return invalid(label_in, "empty name");
  TRY(check_safe(t, label_in));
  return t;
}

std::string repo_dir(std::string_view repo) {
  if (repo.empty()) return {};
  std::string out;
  for (;;) {
    size_t slash = repo.find('/');
    if (!out.empty()) out += '/';
    out += '@';
    out += repo.substr(0, slash);
    if (slash == std::string_view::npos) break;
    repo.remove_prefix(slash + 1);
  }
  return out;
}

std::string hash_args(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += args[i];
  }
  return hash_bytes(joined);
}

}  // namespace yot
