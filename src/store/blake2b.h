// BLAKE2b (RFC 7693), unkeyed, with a 32-byte digest: the content hash of
// every blob, tree, stamp and trace key. A portable implementation of our
// own: on the build machines it outruns the vectorised library versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace yot {

class Blake2b256 {
 public:
  static constexpr size_t kDigestSize = 32;
  static constexpr size_t kBlockSize = 128;

  Blake2b256();
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Writes the 32-byte digest. The hasher must not be updated afterwards.
  void final(uint8_t out[kDigestSize]);
  // The digest as 64 lowercase hexadecimal characters.
  std::string hex_final();

 private:
  void compress(const uint8_t* block, bool last);

  uint64_t h_[8];
  uint64_t t_[2] = {0, 0};  // bytes compressed so far
  uint8_t buf_[kBlockSize];
  size_t buf_len_ = 0;
};

// Lowercase hexadecimal of bytes.
std::string to_hex(const uint8_t* data, size_t size);

}  // namespace yot
