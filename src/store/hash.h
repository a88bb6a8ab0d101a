// Content hashes: BLAKE2b-256 written as 64 lowercase hexadecimal digits.
// Content hashes, tree hashes, argument hashes, stamps and trace keys all
// have this form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/blake2b.h"

namespace yot {

// An incremental BLAKE2b-256 hasher (NewHasher): feed it with update(), then
// take the hash text once with hash_from_hasher() or hex_final().
using Hasher = Blake2b256;

std::string hash_bytes(std::string_view data);
// Hashes a file's content, following symbolic links; an open or read failure
// is returned ("open <path>: ...", "read <path>: ...").
Result<std::string> hash_file(const std::string& path);
// Hashes what is left to read of an open descriptor; `name` names it in a
// read error. The descriptor stays the caller's.
Result<std::string> hash_fd(int fd, const std::string& name);
// The hash text of what the hasher has absorbed; the hasher is used up.
inline std::string hash_from_hasher(Hasher& hasher) { return hasher.hex_final(); }

// Whether text is a content hash: exactly 64 lowercase hexadecimal digits.
bool is_hash(std::string_view text);
// Success for a content hash, otherwise the error `invalid hash "<text>"`.
// Everything that turns a hash into a path checks it first: the two-level
// fan-out is only defined for that form, and a value from elsewhere (a
// remote cache, a manifest) must not name a path outside the store.
Result<void> check_hash(std::string_view text);
// The first 12 characters of a hash or key: how messages and listings
// show one to a person.
inline std::string_view short_hash(std::string_view hash) { return hash.substr(0, 12); }

}  // namespace yot
