// The trace store: maps trace keys to stored output trees. A shallow trace
// records the tree produced from one request's direct inputs, a deep trace
// the tree and stamp produced from its transitive inputs.
//
//   shallow trace  <dir>/trace/shallow/KK/K   "<tree hash>\n"
//   deep trace     <dir>/trace/deep/KK/K      "<tree hash> <stamp>\n"
//
// K is a 64-digit lowercase hexadecimal trace key and KK its first two
// digits. Trace files are replaced whole with atomic_write, so a reader sees
// the old or the new value, never a mixture. Reads never fail: anything that
// cannot be read, including a key of the wrong form, is a miss, which the
// engine treats as a cache miss. Writes refuse a key of the wrong form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yot {

struct DeepTrace {
  std::string tree_hash;
  std::string stamp;

  bool operator==(const DeepTrace&) const = default;
};

class TraceStore {
 public:
  // `dir` is the directory holding the trace directory.
  explicit TraceStore(std::string_view dir);

  const std::string& dir() const { return dir_; }

  // Creates dir/trace/shallow and dir/trace/deep with their parents.
  Result<void> init() const;

  const std::string& shallow_dir() const { return shallow_dir_; }
  const std::string& deep_dir() const { return deep_dir_; }
  // Paths of one trace; the key must have the hash form.
  std::string shallow_path(std::string_view key) const;
  std::string deep_path(std::string_view key) const;

  // The tree hash of a shallow trace: the file's content without
  // surrounding white space (possibly empty), or nullopt when it cannot be
  // read.
  std::optional<std::string> read_trace(std::string_view key) const;
  Result<void> write_trace(std::string_view key, std::string_view tree_hash) const;

  // A deep trace: found only when the file can be read and splits at runs
  // of white space into exactly two fields, the tree hash and the stamp.
  std::optional<DeepTrace> read_deep_trace(std::string_view key) const;
  Result<void> write_deep_trace(std::string_view key, std::string_view tree_hash,
                                std::string_view stamp) const;

 private:
  std::string dir_;
  std::string shallow_dir_;
  std::string deep_dir_;
};

}  // namespace yot
