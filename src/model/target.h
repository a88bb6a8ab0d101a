// Targets: the name of one thing to build, with its label form (what users
// and recipes write), display form (messages) and encoded form (requests
// and files), and where its state lives below a base directory.
//
// Labels decide where files are written, so both parsers refuse a target
// whose repository, package or name could steer its directories anywhere
// but below its own base: empty, "." or ".." path elements, a "/" in the
// name, and the bytes NUL, newline and 0x1E that would cut or split the
// paths and records that carry it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yot {

struct Target {
  std::string repo;  // "" for the project itself; nested repositories as "outer/inner"
  std::string pkg;   // without the leading "//"; "" for the root package
  std::string name;  // never empty in a valid target
  std::vector<std::string> args;

  // [@repo]//pkg:name, then 0x1F and the argument for each argument.
  std::string encode() const;
  // [@repo]//pkg:name, then "[a,b]" when there are arguments.
  std::string str() const;
  // [repo]//pkg:<name key>: the identity used to deduplicate targets.
  std::string key() const;
  // The name, or name "+" hash_args(args) when there are arguments.
  std::string name_key() const;
  // The text after the last '~' of the name, or "".
  std::string_view mode() const;
  // The name up to its last '~', or the whole name.
  std::string_view base_name() const;
  // "." + mode, or "" without a mode.
  std::string mode_dot_suffix() const;
  // The target with mode `mode`: unchanged if it has it already, otherwise
  // the base name, "~" and the mode.
  Target with_mode(std::string_view mode) const;
  // <base>/[<repo_dir(repo)>/]<pkg>/<name key>, cleaned.
  std::string target_dir(std::string_view base) const;
  // target_dir(base)/out.
  std::string out_dir(std::string_view base) const;

  bool operator==(const Target&) const = default;
};

// Reads the encoded form strictly: "[@repo]//pkg:name" then 0x1F-separated
// arguments.
Result<Target> parse_target(std::string_view encoded);
// Reads a label as a user or recipe writes it, relative to `current_pkg`:
// "//pkg:name", "//pkg" (name build), ":name", "sub:name", "sub", "",
// "@repo//...", "@repo" (its root package's build target).
Result<Target> resolve_target(std::string_view label, std::string_view current_pkg);

// The directory of a repository name: "outer/inner" -> "@outer/@inner";
// "" for the project.
std::string repo_dir(std::string_view repo);
// BLAKE2b-256 of the arguments joined with NUL bytes, in hexadecimal.
std::string hash_args(const std::vector<std::string>& args);

}  // namespace yot
