// Request construction, encoding, parsing, keys and per-request paths.
#include "model/request.h"

#include <utility>

#include "base/path.h"
#include "base/separators.h"
#include "base/strings.h"

namespace yot {

// Expects `config` to iterate in key order, which makes equal maps encode to equal text. Keys and
// values are written raw, with no escaping.
std::string encode_config(const ConfigMap& config) {
  std::string out;
  for (const auto& [k, v] : config) {
    // An entry adds at least its "=", so `out` is non-empty after the first one, even when key and
    // value are both empty.
    if (!out.empty()) out += kUnitSep;
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

ConfigMap decode_config(std::string_view text) {
  ConfigMap out;
  // Without this return, the loop would take the empty text as one piece and store an entry with
  // an empty key.
  if (text.empty()) return out;
  for (;;) {
    size_t sep = text.find(kUnitSep);
    std::string_view piece = text.substr(0, sep);
    CutResult kv = cut(piece, '=');
    // Assigning through the map lets a later duplicate win: "A=1", then "A=2=3", leaves A as
    // "2=3".
    out[std::string(kv.before)] = kv.after;
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return out;
}

Request Request::make(Target target, const Variant& variant, const ConfigMap& config) {
  ConfigMap overrides;
  ConfigMap ctx;
  // The variant's own key list decides the split, which is what keeps variant keys out of
  // `config_ctx`.
  for (const auto& [k, v] : config) {
    (variant.is_key(k) ? overrides : ctx)[k] = v;
  }
  Request r;
  r.target = std::move(target);
  r.variant = variant.with(overrides);
  r.config_ctx = std::move(ctx);
  return r;
}

Result<Request> Request::parse(std::string_view encoded,
                               const std::vector<std::string>& variant_keys) {
  size_t sep = encoded.find(kRecordSep);
  std::string_view target_part = encoded.substr(0, sep);
  // With no separator, `sep + 1` would wrap to 0 and the target would be read again as
  // configuration.
  std::string_view config_part =
      sep == std::string_view::npos ? std::string_view() : encoded.substr(sep + 1);
  TRY_ASSIGN(Target t, parse_target(target_part));
  // Starts from the default variant because the encoding mixes variant pairs with context; make()
  // separates them again by `variant_keys`.
  return make(std::move(t), Variant::make(variant_keys, {}), decode_config(config_part));
}

std::string Request::encode() const {
  // One map sorts both sources together. Their keys do not overlap in a request built by make(),
  // so neither loop overwrites the other.
  ConfigMap all;
  for (const Variant::Pair& p : variant.pairs()) all[p.key] = p.val;
  for (const auto& [k, v] : config_ctx) all[k] = v;
  return target.encode() + kRecordSep + encode_config(all);
}

// Requests that differ only in context share this key, and likewise target_dir() and the paths
// under it.
std::string Request::key() const { return variant.str() + kRecordSep + target.encode(); }

std::string Request::str() const {
  std::string out = target.str();
  if (config_ctx.empty()) return out;
  out += " {";
  bool first = true;
  for (const auto& [k, v] : config_ctx) {
    if (!first) out += ", ";
    first = false;
    out += k + "=" + v;
  }
  out += "}";
  return out;
}

// The variant's directory serves as the base of the target's, so one target built for two variants
// gets two directories.
std::string Request::target_dir(std::string_view build_dir) const {
  return target.target_dir(variant.dir(build_dir));
}

std::string Request::out_dir(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "out");
}

std::string Request::stamp_file(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "stamp");
}

std::string Request::build_info_file(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "buildinfo");
}

std::string Request::deep_info_file(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "buildinfo-deep");
}

std::string Request::lock_file(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "lock");
}

std::string Request::log_file(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "log");
}

std::string Request::stage_dir(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "out.stage");
}

std::string Request::scratch_dir(std::string_view build_dir) const {
  return path::join(target_dir(build_dir), "out.scratch");
}

}  // namespace yot
