// Parsing of ".yot.config", value validation and value resolution.
#include "model/config.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/lines.h"
#include "base/quote.h"
#include "base/separators.h"
#include "base/strings.h"
#include "base/units.h"

namespace yot {
namespace {

// A configuration line may be one byte longer than a metadata line.
constexpr size_t kMaxConfigLineBytes = 65536;

// Applies one `KEY VALUE` line; `where` is "<path>:<line>" for messages.
Result<void> apply_line(Config& cfg, std::string_view key, std::string_view value,
                        std::string_view where) {
  // parse_config trims the line before splitting it at a space, so `value` is never empty here.
  // Keys with a single value are overwritten, so the last line wins.
  if (key == "build_dir") {
    cfg.build_dir = value;
  } else if (key == "out_dir") {
    cfg.out_dir = value;
  } else if (key == "cache_url") {
    cfg.cache_url = value;
  } else if (key == "cache_snapshot_key") {
    cfg.cache_snapshot_key = value;
  } else if (key == "store_max_size") {
    auto size = parse_size(value);
    if (!size) return wrap(size.error(), "{}", where);
    cfg.store_limits.max_size = *size;
  } else if (key == "store_max_age") {
    auto age = parse_age(value);
    if (!age) return wrap(age.error(), "{}", where);
    cfg.store_limits.max_age = *age;
  } else if (key == "cache_token_env") {
    cfg.cache_token_env = value;
  } else if (key == "cache_ca_file") {
    cfg.cache_ca_file = value;
  } else if (key == "cache_portable_paths") {
    // Other spellings are refused, since the comparison below would quietly read "yes" as false.
    if (value != "true" && value != "false") {
      return make_error("{}: cache_portable_paths expects true or false, got {}", where,
                        quote(value));
    }
    cfg.cache_portable_paths = value == "true";
  } else if (key == "variant_keys") {
    // Replaces the whole list, including the three default keys, instead of adding to it.
    cfg.variant_keys = split_fields(value);
  } else if (key == "recipe_dir") {
    // Each line adds one directory, so file order is kept and repeats stay.
    cfg.recipe_dirs.push_back(RecipeDir{std::string(value), false});
  } else if (key == "repo") {
    size_t sp = value.find(' ');
    // A name without a target is skipped without an error. A repeated name replaces the earlier
    // target.
    if (sp != std::string_view::npos) {
      cfg.repos[std::string(value.substr(0, sp))] = trim(value.substr(sp + 1));
    }
  } else if (key == "config") {
    // The cut is at the first "=", so "CFLAGS=-O2 -DX=1" gives the value "-O2 -DX=1". Only the key
    // is trimmed: "CC = clang" stores " clang" under "CC".
    CutResult kv = cut(value, '=');
    if (!kv.found) return make_error("{}: config expects KEY=VAL, got {}", where, quote(value));
    std::string_view k = trim(kv.before);
    std::string_view v = kv.after;
    if (k.empty()) return make_error("{}: config has empty key", where);
    // Checked before storing, so a refused value never reaches the defaults.
    if (auto ok = validate_value(k, v); !ok) return wrap(ok.error(), "{}", where);
    cfg.defaults[std::string(k)] = v;
  } else {
    return make_error("{}: unknown config key {}", where, quote(key));
  }
  return {};
}

}  // namespace

Config default_config() { return Config{}; }

Result<Config> parse_config(const std::string& path) {
  TRY_ASSIGN(std::string text, read_file(path));
  Config cfg = default_config();
  int line_no = 0;
  TRY(for_each_file_line(
      text, path,
      [&](std::string_view raw) -> Result<void> {
        // Counted before blank and comment lines are skipped, so messages give the line's real
        // position in the file.
        ++line_no;
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') return {};
        std::string where = fmt::format("{}:{}", path, line_no);
        // Only a space ends the key. "build_dir\t.cache" has none and is reported whole as missing
        // its value.
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos) {
          return make_error("{}: missing value for {}", where, quote(line));
        }
        return apply_line(cfg, line.substr(0, sp), trim(line.substr(sp + 1)), where);
      },
      kMaxConfigLineBytes));
  return cfg;
}

Result<void> validate_value(std::string_view key, std::string_view value) {
  // The order of the three checks decides the message when a value holds several of these bytes:
  // newline, then 0x1e, then 0x1f.
  if (value.find('\n') != std::string_view::npos) {
    return Error(fmt::format("config {} value contains unsupported newline", key),
                 ErrorCode::kInvalid);
  }
  if (value.find(kRecordSep) != std::string_view::npos) {
    return Error(fmt::format("config {} value contains unsupported record separator (0x1e)", key),
                 ErrorCode::kInvalid);
  }
  if (value.find(kUnitSep) != std::string_view::npos) {
    return Error(fmt::format("config {} value contains unsupported field separator (0x1f)", key),
                 ErrorCode::kInvalid);
  }
  return {};
}

std::string resolve_value(std::string_view key, std::string_view fallback, const ConfigMap& ctx,
                          const ConfigMap& defaults) {
  // The copy serves both the maps, whose ordering compares std::string keys, and getenv, which
  // needs a terminated string.
  std::string k(key);
  // Being present is enough: an empty context value is returned and hides all later sources.
  if (auto it = ctx.find(k); it != ctx.end()) return it->second;
  // An empty variable counts as unset, so the search goes on to the project defaults.
  if (const char* env = std::getenv(k.c_str()); env != nullptr && *env != '\0') return env;
  if (auto it = defaults.find(k); it != defaults.end()) return it->second;
  return std::string(fallback);
}

}  // namespace yot
