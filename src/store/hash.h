// Content hashes: BLAKE2b-256 written as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/blake2b.h"

namespace yot {

using Hasher = Blake2b256;

std::string hash_bytes(std::string_view data);
// Hashes a file's content; an open or read failure is returned.
Result<std::string> hash_file(const std::string& path);
// Whether text is a content hash: exactly 64 lowercase hexadecimal digits.
bool is_hash(std::string_view text);

}  // namespace yot
