// Where extracted entries land, and the rules that keep them there.
//
// Every reader (tar, zip, ar) hands its entries to one Extractor, which
// applies the same discipline to all of them:
//
// - A name first loses its leading path elements (--strip-components). It
//   is then made absolute and cleaned lexically before being joined below
//   the output directory, so "." and ".." can never climb above it:
//   "../../etc/x" lands at OUT/etc/x and "..data" at OUT/..data.
// - Lexical cleaning cannot see symbolic links already on disk, whether the
//   user's or ones an earlier entry created. So before an entry creates
//   anything, the directory it will be created in is resolved through the
//   links on disk (following every link, also dangling ones, and taking the
//   part that does not exist yet as it stands); when that leaves the
//   output directory (itself resolved), the entry fails with
//   "entry escapes root: <name>". Hard links check their target's
//   directory the same way, and are made without following a final link
//   in the target, so they can only ever share an inode that lies inside.
//   A link into the output directory may be written through.
// - The final element is never followed, and no file is written in place:
//   the content goes to a temporary sibling that one rename puts at the
//   final name. So a symbolic link at a file's place is replaced, never
//   written through; an existing regular file keeps its permission bits,
//   a hard link it shares with another name is never written through, and
//   a failed entry leaves the old file as it was; and an extraction that
//   fails or is killed leaves no partial file at a final path.
//
// A killed extraction cannot remove its temporary file, which may be large.
// The extractor calls a hook, where given, once for each directory before
// it first writes a file there: the command that runs it removes there the
// temporary names of processes that are gone, so the next extraction into
// the same place cleans up after the killed one.
//
// Directories found safe are remembered, which spares the resolution (and
// the directory creation) for every later file in them; the memory is
// dropped whenever a link entry may have changed what a path leads to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "archive/io.h"
#include "base/error.h"

namespace yot::archive {

// `name` without its first n leading path elements; empty when nothing is
// left (the entry is skipped). n = 0 returns the name unchanged.
std::string strip_components(std::string_view name, int n);

// The output directory joined with the cleaned absolute form of `name`.
std::string safe_join(std::string_view out_dir, std::string_view name);

// `p` with every symbolic link in its existing part resolved ("/" based,
// cleaned); the part that does not exist is appended as it stands.
// Relative paths are taken from the working directory. Error: too many
// links ("resolve <p>: too many levels of symbolic links").
Result<std::string> resolve_path(const std::string& p);

// Bounds on what an extraction writes, for archives from sources that are
// not trusted with the disk: a small compressed archive can unpack to
// gigabytes. A file over `file_bytes`, or one that would take the files
// written past `total_bytes`, fails its entry (ErrorCode::kTooLarge:
// "larger than N bytes", "archive unpacks to more than N bytes") before
// any byte past the bound is written.
struct ExtractLimits {
  uint64_t file_bytes = UINT64_MAX;
  uint64_t total_bytes = UINT64_MAX;
};

// Called with a directory (a joined path, already checked and created)
// before the first file is written into it.
using BeforeWritingInto = std::function<void(const std::string& dir)>;

class Extractor {
 public:
  // Creates the output directory (mode 0755, with parents) and resolves it.
  static Result<Extractor> open(const std::string& out_dir, int strip, ExtractLimits limits = {},
                                BeforeWritingInto before_writing_into = {});

  const std::string& out_dir() const { return out_; }
  int strip() const { return strip_; }

  // Regular file with the given permission bits; its content is exactly
  // `size` bytes of `data` (a shorter stream is unexpected_end()).
  // Returns false when the name was stripped away and nothing was done.
  Result<bool> file(std::string_view name, uint32_t perm, Source& data, uint64_t size);
  // The same with the content of `data` up to its end.
  Result<bool> file_to_end(std::string_view name, uint32_t perm, Source& data);
  Result<void> dir(std::string_view name, uint32_t perm);
  Result<void> symlink(std::string_view name, const std::string& text);
  Result<void> hardlink(std::string_view name, std::string_view target);

 private:
  Extractor(std::string out, std::string real, int strip, ExtractLimits limits,
            BeforeWritingInto hook)
      : out_(std::move(out)),
        real_(std::move(real)),
        strip_(strip),
        limits_(limits),
        hook_(std::move(hook)) {}

  // The error for `more` bytes of a file that has `so_far` already, if
  // they pass a bound.
  std::optional<Error> over_limits(uint64_t so_far, uint64_t more) const;

  // Checks that the directory `dir` (a joined path) resolves inside the
  // output directory; `stripped` names the entry in the error.
  Result<void> check_inside(const std::string& dir, std::string_view stripped);
  // check_inside, then creates the directory (0755, with parents).
  Result<void> prepare_parent(const std::string& dir, std::string_view stripped);
  Result<bool> write_file(std::string_view name, uint32_t perm, Source& data, uint64_t size,
                          bool to_end);

  std::string out_;   // as given
  std::string real_;  // resolved
  int strip_;
  ExtractLimits limits_;
  uint64_t written_ = 0;  // bytes of files written so far
  BeforeWritingInto hook_;
  std::unordered_set<std::string> safe_dirs_;     // joined directories known inside
  std::unordered_set<std::string> written_dirs_;  // directories hook_ was called for
  std::unique_ptr<char[]> buf_;
};

}  // namespace yot::archive
