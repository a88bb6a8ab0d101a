// BLAKE2b (RFC 7693), unkeyed, with a 32-byte digest by default: the content
// hash of every blob, tree, stamp and trace key. A portable implementation of
// our own: on the build machines it outruns the vectorised library versions.
// Other digest lengths (1 to 64 bytes) exist only so that the code can be
// checked against the published BLAKE2b-512 vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yot {

class Blake2b {
 public:
  static constexpr size_t kDigestSize = 32;  // the default, and the system's hashes
  static constexpr size_t kMaxDigestSize = 64;
  static constexpr size_t kBlockSize = 128;

  // An unkeyed hasher with a digest of `digest_size` bytes (1 to 64).
  explicit Blake2b(size_t digest_size = kDigestSize);
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Writes the digest (digest_size() bytes). The hasher must not be used
  // afterwards.
  void final(uint8_t* out);
  // The digest in lowercase hexadecimal: 64 characters for the default size.
  std::string hex_final();
  size_t digest_size() const { return digest_size_; }

 private:
  void compress(const uint8_t* block, bool last);

  uint64_t h_[8];
  uint64_t t_[2] = {0, 0};  // bytes compressed so far
  uint8_t buf_[kBlockSize];
  size_t buf_len_ = 0;
  size_t digest_size_;
};

// The system's content hash: BLAKE2b with the default 32-byte digest.
using Blake2b256 = Blake2b;

// Lowercase hexadecimal of bytes.
std::string to_hex(const uint8_t* data, size_t size);

}  // namespace yot
