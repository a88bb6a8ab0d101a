// One file of a staging directory made a blob, reading its bytes once.
//
// A staged file belongs to the store once the recipe has exited, so when
// its blob does not exist yet the file itself becomes the blob by a
// rename, and when the blob exists the staged file is left to go with the
// staging directory: a commit then costs one pass over the bytes (to hash
// them) and no copy. Moving is only safe when nothing can write into the
// file any more, since a blob must keep the bytes its name says. A process
// the recipe left running may still hold the file open for writing, or
// open it while it is hashed; the file may also have other names (a hard
// link the recipe made from a source or from somewhere else it keeps
// writing). So a file is moved only when all of this holds:
//   - the kernel grants a read lease on it, which it does only while no
//     descriptor for writing is open on it anywhere, and the lease is still
//     unbroken (nobody opened it for writing meanwhile) after the file has
//     been hashed and renamed to a private name beside its blob;
//   - it has one link, and its size and modification time are those it
//     had before it was hashed.
// Otherwise it is copied while it is hashed (what is hashed is what is
// written to the blob, whatever a writer does meanwhile), as is a symbolic
// link's target and any file where leases are not to be had. A writer
// that opens the file while the lease is held waits in its open until the
// lease is given back; the commit sees the break before the last rename,
// drops the file (the writer then gets a file nothing refers to) and
// copies from its own descriptor instead. After the last rename the staged
// name is gone, so nobody reaches the blob that way.
// Holding a read-only descriptor and reopening it for writing through
// /proc after the commit is the one way around this; no build tool does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/cas.h"

namespace yot {

// The size of the buffer store_staged_file reads through: files below it
// are read whole, larger ones in chunks of it.
inline constexpr size_t kStagedFileBuffer = 1 << 20;

struct StagedFile {
  std::string hash;
  bool executable = false;
  bool open_for_writing = false;  // another process held it open for writing
  bool moved = false;             // the staged file became the blob
};

// Hashes one staged file and makes sure its blob exists. `move` allows
// the file to become the blob (see above); without it the file is only
// read. An existing blob is kept unless `repair` is set or its size differs
// from the content's (it was changed in place through a hard link of a
// tree). `is_link`: the entry is a symbolic link, stored as the regular
// file it leads to. Anything else that is not a regular file is refused,
// naming `rel`. `buf` holds kStagedFileBuffer bytes. Safe to call for
// different files from many threads at once.
Result<StagedFile> store_staged_file(const Cas& cas, const std::string& file, std::string_view rel,
                                     bool is_link, bool move, bool repair, char* buf);

// Why a staged entry of this kind cannot be stored (a FIFO, ...).
std::string_view kind_of_special(mode_t mode);
// `output file "<rel>" is <what>: an output holds only regular files ...`.
Error refused_entry(std::string_view rel, std::string_view what);

}  // namespace yot
