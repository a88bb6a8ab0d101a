/*
 * Checks the hash code against fixed digests from outside it. Short published inputs go through
 * the 64-byte form and the one-call helper; generated inputs of listed lengths then go through
 * three routes: one call, a hasher fed in pieces, and a file on disk. All three routes compare
 * with the same table, so a mismatch in just one points at that route's buffering or reading
 * rather than at the compression.
 */
#include "store/blake2b.h"

#include <gtest/gtest.h>

#include <string>

#include "store/hash.h"
#include "store/test_util.h"

namespace yot {
namespace {

// Bytes i % 251 for i in [0, n): no period that divides the block size.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Byte 251 is 0 again, so byte 128 holds 128 where byte 0 holds 0: neighbouring blocks differ,
  // and one skipped or hashed twice changes the digest.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The digest length is mixed into the starting state, so a 32-byte digest is no prefix of this one
// and needs vectors of its own.
std::string hex512(std::string_view data) {
  Blake2b h(64);
  h.update(data);
  return h.hex_final();
}

TEST(Blake2bTest, PublishedVectors) {
  // BLAKE2b-512 of "abc" is the example of RFC 7693, appendix A.
  EXPECT_EQ(hex512("abc"),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(hex512(""),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(hex512("The quick brown fox jumps over the lazy dog"),
            "a8add4bdddfd93e4877d2746e62817b116364a1fa7bc148d95090bc7333b3673"
            "f82401cf7aa2e4cb1ecd90296e3f14cb5413f8ed77be73045b13914cdcd6a918");
  // BLAKE2b-256, the system's hash.
  EXPECT_EQ(hash_bytes(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hash_bytes("abc"), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(hash_bytes("The quick brown fox jumps over the lazy dog"),
            "01718cec35cd3d796dd00020e0bfecb473ad23457d063b75eff29c0ffa2e58a9");
}

// Expected digests produced once with `b2sum -l 256` over files holding
// pattern(n), written by a short script; lengths around the 128-byte block
// boundary, where the final-block handling can go wrong.
struct Vector {
  size_t length;
  const char* digest;
};
// The piecewise test takes the last row by its index, 8, so a row added before it must change that
// index too.
constexpr Vector kB2sumVectors[] = {
    {0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    {1, "03170a2e7597b7b7e3d84c05391d139a62b157e78786d8c082f29dcf4c111314"},
    {127, "f2fe67ff342e21b8f45e8f2e0bcd1d9243245d50ee6c78042e9c491388791c72"},
    {128, "c3582f71ebb2be66fa5dd750f80baae97554f3b015663c8be377cfcb2488c1d1"},
    {129, "f7f3c46ba2564ff4c4c162da1f5b605f9f1c4aa6a20652a9f9a337c1a2f5b9c9"},
    {255, "d9ef0fc521b4266d16df662bec231bc2ec3989e7adeaf63169c295dc239dbbea"},
    {256, "582f782226018ec33076bd8d1c42413530ac7e1126260ffc0f306ba3befc3f24"},
    {257, "227e15ed64ee8e93eb7bc53828f76eed974f2c4ab1408c3d08f212b7f8d69904"},
    {1048576, "8a5a7a9dc3cf203ed374b0a1eea930601ad2acbfe2b4bc62cf83de4ee536528b"},
};

TEST(Blake2bTest, MatchesB2sum) {
  for (const Vector& v : kB2sumVectors) {
    EXPECT_EQ(hash_bytes(pattern(v.length)), v.digest) << v.length << " bytes";
  }
}

TEST(Blake2bTest, MatchesB2sumFedByteByByteAndInOddPieces) {
  for (const Vector& v : kB2sumVectors) {
    if (v.length > 4096) continue;
    std::string data = pattern(v.length);
    // A fresh hasher for each row, as hex_final ends the use of one.
    Hasher bytewise;
    for (char c : data) bytewise.update(&c, 1);
    EXPECT_EQ(bytewise.hex_final(), v.digest) << v.length;
  }
  std::string big = pattern(1048576);
  Hasher pieces;
  size_t pos = 0;
  // Steps run 1, 4, 13, 40, 121, 364, 93 and so on, staying within 1 to 1000: never 0, so the loop
  // ends, and pieces both shorter and longer than a block start at shifting offsets in it.
  for (size_t step = 1; pos < big.size(); step = step * 3 % 1000 + 1) {
    size_t n = std::min(step, big.size() - pos);
    pieces.update(big.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(pieces.hex_final(), kB2sumVectors[8].digest);
}

TEST(Blake2bTest, HashFileMatchesB2sum) {
  testing::TempDir t;
  for (const Vector& v : kB2sumVectors) {
    std::string p = t / std::to_string(v.length);
    testing::write(p, pattern(v.length));
    auto h = hash_file(p);
    // Stops the test here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, v.digest) << v.length;
  }
}

}  // namespace
}  // namespace yot
