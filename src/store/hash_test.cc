/*
 * Pins the hash text to a known digest, compares split with whole input, and checks which texts
 * pass as hashes and how failures are worded.
 */
#include "store/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "store/test_util.h"

namespace yot {
namespace {

TEST(HashTest, EmptyInputIsTheStandardDigest) {
  EXPECT_EQ(hash_bytes(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

TEST(HashTest, IncrementalEqualsOneShot) {
  std::string data(1000, '\0');
  // The period 251 shares no factor with 128, so the data's 128-byte blocks all differ and a
  // swapped or repeated block would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  // Splits around the 128-byte BLAKE2b block; 0 and 1000 leave one part empty.
  for (size_t split : {0, 1, 127, 128, 129, 256, 999, 1000}) {
    Hasher h;
    h.update(data.substr(0, split));
    h.update(data.substr(split));
    EXPECT_EQ(hash_from_hasher(h), hash_bytes(data)) << split;
  }
}

TEST(HashTest, HashFileErrors) {
  testing::TempDir t;
  auto missing = hash_file(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t / "missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is_not_found());
  // A directory opens read-only without error, so the failure comes from read().
  auto dir = hash_file(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.path() + ": is a directory");
}

TEST(HashTest, HashFileFollowsLinks) {
  testing::TempDir t;
  testing::write(t / "f", "abc");
  // The relative target resolves against the link's own directory, not the working directory.
  ASSERT_EQ(::symlink("f", (t / "l").c_str()), 0);
  auto h = hash_file(t / "l");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, hash_bytes("abc"));
}

TEST(HashTest, IsHash) {
  EXPECT_TRUE(is_hash(std::string(64, 'a')));
  EXPECT_TRUE(is_hash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_hash(std::string(64, 'A')));
  EXPECT_FALSE(is_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_hash(std::string(65, 'a')));
  // The length is right here, so only the character check can refuse it.
  EXPECT_FALSE(is_hash(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_hash(""));
}

TEST(HashTest, CheckHash) {
  EXPECT_TRUE(check_hash(std::string(64, '0')));
  auto r = check_hash("../../etc/passwd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid hash \"../../etc/passwd\"");
  EXPECT_EQ(r.error().code(), ErrorCode::kInvalid);
  EXPECT_EQ(check_hash("a\nb").error().message(), "invalid hash \"a\\nb\"");
}

}  // namespace
}  // namespace yot
