// Lexical path operations. Nothing here touches the file system: "a/../b"
// cleans to "b" even if a is a symbolic link, which is exactly what the
// on-disk layout and the recipe protocol rely on.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yot::path {

// The shortest equivalent path: repeated and trailing slashes go, "."
// elements go, "x/.." pairs cancel, ".." at the root of an absolute path
// goes. The empty path cleans to ".".
std::string clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all-empty
// gives "".
std::string join(std::initializer_list<std::string_view> parts);
std::string join(std::string_view a, std::string_view b);

// `target` relative to `base`, such that join(base, result) == clean(target).
// Both must be absolute or both relative; nullopt when no relative path
// exists (one absolute and one not, or base climbs above a relative target).
std::optional<std::string> rel(std::string_view base, std::string_view target);

// Everything before the last element, cleaned ("/a/b" -> "/a", "a" -> ".").
std::string dir(std::string_view p);
// The last element, after trailing slashes are dropped ("/a/b/" -> "b").
// "" gives "." and a path of only slashes gives "/".
std::string base(std::string_view p);

// The non-empty elements between slashes, in order, nothing cleaned:
// "/a//b/./" gives {"a", "b", "."}. The views point into `p`.
std::vector<std::string_view> split(std::string_view p);

inline bool is_abs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// Whether a relative path stays below its starting point: not absolute and
// no element is "..".
bool is_local(std::string_view p);

}  // namespace yot::path
