/*
 * Checks that bytes written in pieces end up as one blob under their hash, and that a failed or
 * abandoned download leaves no file among the blobs. The parameterized tests drive the sink itself
 * through create, write and commit, once for each kind of temporary file. The rest go through
 * store_stream with a Reader, where the sink is created and dropped out of the test's sight.
 */
#include "fetch/blob_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fetch/test_support.h"
#include "store/atomic_fs.h"

namespace yot::fetch {
namespace {

using Strings = std::vector<std::string>;

// Bytes climb by 16 or 17 and wrap (0, 16, 32, 49, ...), repeating only after 2048, so a lost or
// doubled piece shifts what follows and changes the hash.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) >> 3);
  return s;
}

// Both kinds of temporary file: anonymous and named.
class BlobSinkTest : public ::testing::TestWithParam<bool> {
 protected:
  // Built anew for each test and parameter, so the file counts below start from an empty store.
  testing::StoreFixture fx;
};

TEST_P(BlobSinkTest, StoresWhatItIsGivenUnderItsHash) {
  // Exactly one write buffer, and one byte past two, meet the hashing
  // thread at its edges.
  for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{1 << 20}, size_t{(2 << 20) + 1},
                      size_t{3 << 20}}) {
    std::string data = pattern(size);
    auto sink = BlobSink::create(fx.cas, GetParam());
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    // Pieces of assorted sizes, as a network hands them over.
    for (size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 + 7) {
      ASSERT_TRUE(sink->write(std::string_view(data).substr(pos, step)).has_value());
    }
    auto hash = sink->commit();
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_EQ(*hash, hash_bytes(data));
    EXPECT_EQ(read_file(fx.cas.blob_path(*hash)).value_or("<missing>"), data) << size;
  }
  EXPECT_EQ(fx.blob_files().size(), 6u);
}

TEST_P(BlobSinkTest, KeepsAnExistingBlobAndLeavesNoTemporaryFile) {
  std::string h = hash_bytes("same");
  ASSERT_TRUE(make_dirs(path::dir(fx.cas.blob_path(h))).has_value());
  // The blob is planted by hand with mode 0444, which tells it apart from a file the sink would
  // create.
  fx.tmp.write("store/cas/blob/" + h.substr(0, 2) + "/" + h, "same", 0444);
  auto sink = BlobSink::create(fx.cas, GetParam());
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE(sink->write("same").has_value());
  auto hash = sink->commit();
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash, h);
  struct stat st;
  ASSERT_EQ(::stat(fx.cas.blob_path(h).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);  // the old file, untouched
  EXPECT_EQ(fx.blob_files(), (Strings{h.substr(0, 2) + "/" + h}));
}

TEST_P(BlobSinkTest, AnAbandonedDownloadLeavesNothing) {
  {
    auto sink = BlobSink::create(fx.cas, GetParam());
    ASSERT_TRUE(sink.has_value());
    // Two full buffers bring in the hashing thread, so the destructor has to end it as well as
    // drop the file.
    ASSERT_TRUE(sink->write(pattern(2 << 20)).has_value());
    // An anonymous request may fall back to a named file, so the name is checked only where it was
    // forced.
    if (!GetParam()) {
      EXPECT_TRUE(path::base(sink->tmp_path()).starts_with("fetch-"));
      EXPECT_TRUE(path_exists(sink->tmp_path()));
      // A killed download's file names its process, for the store's sweep.
      EXPECT_EQ(tmp_sibling_owner(path::base(sink->tmp_path())), ::getpid());
    }
  }
  EXPECT_EQ(fx.blob_files(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlobSinkTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "anonymous" : "named"; });

TEST(StoreStreamTest, StoreErrorsAndStreamErrorsLeaveNothing) {
  testing::StoreFixture fx;
  int calls = 0;
  Reader failing = [&](char* buf, size_t size) -> Result<size_t> {
    // The first two calls each fill the whole buffer, so data is already in the file when the
    // third fails.
    if (++calls > 2) return Error("read pipe: connection reset by peer");
    std::fill(buf, buf + size, 'x');
    return size;
  };
  auto r = store_stream(fx.cas, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read pipe: connection reset by peer");
  EXPECT_EQ(fx.blob_files(), Strings{});

  // A blob directory that cannot be made: the file creation reports it.
  testing::StoreFixture blocked_fx;
  // With a plain file where a directory belongs, the anonymous open fails too, and the error comes
  // from the named fallback.
  blocked_fx.tmp.write("store/cas", "not a directory");
  auto blocked = store_stream(blocked_fx.cas, bytes_reader("x"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(
      blocked.error().message().starts_with("open " + blocked_fx.cas.blob_dir() + "/fetch-"))
      << blocked.error().message();
}

TEST(StoreStreamTest, SameBytesTwiceGiveOneBlob) {
  testing::StoreFixture fx;
  auto a = store_stream(fx.cas, bytes_reader("twice"));
  // The second download is written and hashed in full before commit can find the blob already
  // there.
  auto b = store_stream(fx.cas, bytes_reader("twice"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fx.blob_files().size(), 1u);
}

}  // namespace
}  // namespace yot::fetch
