// Variant construction from explicit values, the environment and overrides.
#include "model/variant.h"

#include <cstdlib>
#include <utility>

#include "base/path.h"

namespace yot {

std::string_view builtin_variant_default(std::string_view key) {
  if (key == "YOT_OS") return "linux";
  if (key == "YOT_ARCH") return "x64";
  if (key == "YOT_MODE") return "debug";
  return "";
}

// The only place that fills str_: make and with both hand their finished pairs to this
// constructor, so the string cannot drift from pairs_.
Variant::Variant(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    // The index decides, not whether str_ is empty, so an empty value keeps its separator: "linux"
    // then "" gives "linux-", and "" then "x64" gives "-x64".
    if (i > 0) str_ += '-';
    str_ += pairs_[i].val;
  }
}

Variant Variant::make(const std::vector<std::string>& keys, const ConfigMap& values) {
  std::vector<Pair> pairs;
  pairs.reserve(keys.size());
  for (const std::string& key : keys) {
    auto it = values.find(key);
    if (it != values.end() && !it->second.empty()) {
      pairs.push_back({key, it->second});
    } else {
      pairs.push_back({key, std::string(builtin_variant_default(key))});
    }
  }
  return Variant(std::move(pairs));
}

Variant Variant::compute(const std::vector<std::string>& keys) {
  ConfigMap values;
  for (const std::string& key : keys) {
    // An unset or empty variable stays out of the map, which sends make to the key's default. The
    // null test has to come before the dereference.
    if (const char* env = std::getenv(key.c_str()); env != nullptr && *env != '\0') {
      values[key] = env;
    }
  }
  return make(keys, values);
}

std::vector<std::string> Variant::keys() const {
  std::vector<std::string> out;
  out.reserve(pairs_.size());
  for (const Pair& p : pairs_) out.push_back(p.key);
  return out;
}

bool Variant::is_key(std::string_view key) const {
  for (const Pair& p : pairs_) {
    if (p.key == key) return true;
  }
  return false;
}

std::string Variant::dir(std::string_view base) const { return path::join({base, "v", str_}); }

Variant Variant::with(const ConfigMap& overrides) const {
  if (overrides.empty()) return *this;
  std::vector<Pair> pairs = pairs_;
  for (Pair& p : pairs) {
    // Walking the variant's own pairs, not the overrides, keeps the set of keys and their order
    // fixed. Unlike in make, an empty value does not bring back the default.
    if (auto it = overrides.find(p.key); it != overrides.end()) p.val = it->second;
  }
  return Variant(std::move(pairs));
}

}  // namespace yot
