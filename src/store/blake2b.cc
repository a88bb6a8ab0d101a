/*
 * Computes BLAKE2b digests piece by piece: construct with a digest length, call update as often as
 * needed, then final or hex_final once. The chaining value h_, the byte counter t_ and the buffer
 * buf_ carry the state between calls. Both update and final advance t_ before they call compress,
 * which mixes the counter in.
 */
#include "store/blake2b.h"

#include <cstring>

namespace yot {
namespace {

constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Row r is the order in which round r takes the message words: round 1 starts with m[14] and
// m[10]. Rows 10 and 11 repeat rows 0 and 1, so the round number indexes directly.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// n must be 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// memcpy allows any alignment, which is needed because update passes pointers into the caller's
// data.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // little-endian hosts only (x86-64, arm64)
  return v;
}

}  // namespace

Blake2b::Blake2b(size_t digest_size) : digest_size_(digest_size) {
  for (int i = 0; i < 8; ++i) h_[i] = kIv[i];
  // Parameter block: the digest length, no key, fanout 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ digest_size_;
}

// Expects m in the calling scope and evaluates its arguments repeatedly, so pass plain variables.
#define YOT_B2B_G(r, i, a, b, c, d)      \
  do {                                   \
    a = a + b + m[kSigma[r][2 * i + 0]]; \
    d = rotr(d ^ a, 32);                 \
    c = c + d;                           \
    b = rotr(b ^ c, 24);                 \
    a = a + b + m[kSigma[r][2 * i + 1]]; \
    d = rotr(d ^ a, 16);                 \
    c = c + d;                           \
    b = rotr(b ^ c, 63);                 \
  } while (0)

// Seen as a 4 by 4 grid, the first four steps mix the columns of v and the last four its
// diagonals.
#define YOT_B2B_ROUND(r)               \
  do {                                 \
    YOT_B2B_G(r, 0, v0, v4, v8, v12);  \
    YOT_B2B_G(r, 1, v1, v5, v9, v13);  \
    YOT_B2B_G(r, 2, v2, v6, v10, v14); \
    YOT_B2B_G(r, 3, v3, v7, v11, v15); \
    YOT_B2B_G(r, 4, v0, v5, v10, v15); \
    YOT_B2B_G(r, 5, v1, v6, v11, v12); \
    YOT_B2B_G(r, 6, v2, v7, v8, v13);  \
    YOT_B2B_G(r, 7, v3, v4, v9, v14);  \
  } while (0)

// Only the last block inverts v14, which sets it apart from an equal block in mid-stream.
void Blake2b::compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  uint64_t v0 = h_[0], v1 = h_[1], v2 = h_[2], v3 = h_[3];
  uint64_t v4 = h_[4], v5 = h_[5], v6 = h_[6], v7 = h_[7];
  uint64_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  uint64_t v12 = kIv[4] ^ t_[0], v13 = kIv[5] ^ t_[1];
  uint64_t v14 = last ? ~kIv[6] : kIv[6], v15 = kIv[7];
  YOT_B2B_ROUND(0);
  YOT_B2B_ROUND(1);
  YOT_B2B_ROUND(2);
  YOT_B2B_ROUND(3);
  YOT_B2B_ROUND(4);
  YOT_B2B_ROUND(5);
  YOT_B2B_ROUND(6);
  YOT_B2B_ROUND(7);
  YOT_B2B_ROUND(8);
  YOT_B2B_ROUND(9);
  YOT_B2B_ROUND(10);
  YOT_B2B_ROUND(11);
  h_[0] ^= v0 ^ v8;
  h_[1] ^= v1 ^ v9;
  h_[2] ^= v2 ^ v10;
  h_[3] ^= v3 ^ v11;
  h_[4] ^= v4 ^ v12;
  h_[5] ^= v5 ^ v13;
  h_[6] ^= v6 ^ v14;
  h_[7] ^= v7 ^ v15;
}

#undef YOT_B2B_ROUND
#undef YOT_B2B_G

void Blake2b::update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The last block must be compressed with the final flag, so a full buffer
  // is only compressed once more input is known to follow.
  if (buf_len_ > 0) {
    size_t take = kBlockSize - buf_len_;
    // An exact fit stays buffered, because it may turn out to be the last block.
    if (size <= take) {
      std::memcpy(buf_ + buf_len_, p, size);
      buf_len_ += size;
      return;
    }
    std::memcpy(buf_ + buf_len_, p, take);
    p += take;
    size -= take;
    t_[0] += kBlockSize;
    // A sum smaller than what was added has wrapped, so carry into the high word.
    if (t_[0] < kBlockSize) ++t_[1];
    compress(buf_, false);
    buf_len_ = 0;
  }
  // Strictly greater: 256 bytes on an empty buffer compress one 128-byte block and keep the other.
  while (size > kBlockSize) {
    t_[0] += kBlockSize;
    if (t_[0] < kBlockSize) ++t_[1];
    compress(p, false);
    p += kBlockSize;
    size -= kBlockSize;
  }
  std::memcpy(buf_, p, size);
  buf_len_ = size;
}

// Counts only real bytes, not the zero padding. It alters the state, so the object cannot be
// continued afterwards.
void Blake2b::final(uint8_t* out) {
  t_[0] += buf_len_;
  if (t_[0] < buf_len_) ++t_[1];
  std::memset(buf_ + buf_len_, 0, kBlockSize - buf_len_);
  compress(buf_, true);
  std::memcpy(out, h_, digest_size_);
}

std::string Blake2b::hex_final() {
  uint8_t digest[kMaxDigestSize];
  final(digest);
  return to_hex(digest, digest_size_);
}

// Writes the high half of each byte first: 0xa3 becomes "a3".
std::string to_hex(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

}  // namespace yot
