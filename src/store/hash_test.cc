#include "store/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace yot {
namespace {

// Digests computed with `b2sum -l 256` over bytes i % 251 for i in [0, n).
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(HashTest, KnownVectors) {
  // The empty message and "abc" from the published BLAKE2b-256 vectors.
  EXPECT_EQ(hash_bytes(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hash_bytes("abc"), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

TEST(HashTest, IncrementalEqualsOneShot) {
  std::string data = pattern(1000);
  for (size_t split : {0, 1, 127, 128, 129, 256, 999, 1000}) {
    Hasher h;
    h.update(data.substr(0, split));
    h.update(data.substr(split));
    EXPECT_EQ(h.hex_final(), hash_bytes(data)) << split;
  }
}

TEST(HashTest, IsHash) {
  EXPECT_TRUE(is_hash(std::string(64, 'a')));
  EXPECT_FALSE(is_hash(std::string(64, 'A')));
  EXPECT_FALSE(is_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_hash(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace yot
