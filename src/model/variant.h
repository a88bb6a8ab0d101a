// The variant: the ordered key/value pairs (by default YOT_OS, YOT_ARCH,
// YOT_MODE) that select which flavour of every output is built. Its string
// form, the values joined by "-", names the directory that holds every
// request built for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"

namespace yot {

// The built-in default of a variant key ("linux", "x64", "debug"), or ""
// for a key without one.
std::string_view builtin_variant_default(std::string_view key);

class Variant {  // immutable value
 public:
  struct Pair {
    std::string key;
    std::string val;
    bool operator==(const Pair&) const = default;
  };

  Variant() = default;  // no keys, str() == ""

  // One pair per key in order: the non-empty entry of `values`, else the
  // key's built-in default, else "".
  static Variant make(const std::vector<std::string>& keys, const ConfigMap& values);
  // The same with values from the process environment (set and non-empty).
  static Variant compute(const std::vector<std::string>& keys);

  const std::string& str() const { return str_; }  // values joined by "-"
  const std::vector<Pair>& pairs() const { return pairs_; }
  std::vector<std::string> keys() const;
  bool is_key(std::string_view key) const;
  // <base>/v/<str>, cleaned.
  std::string dir(std::string_view base) const;
  // The same keys in the same order, each taking the override's value when
  // `overrides` has the key (an empty value too). Keys that are not variant
  // keys are ignored. An empty map gives the variant unchanged.
  Variant with(const ConfigMap& overrides) const;

  bool operator==(const Variant& other) const { return pairs_ == other.pairs_; }

 private:
  explicit Variant(std::vector<Pair> pairs);

  std::vector<Pair> pairs_;
  std::string str_;
};

}  // namespace yot
