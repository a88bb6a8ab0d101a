// Unit tests of the archive layer: the writer's exact bytes and
// determinism, name handling, format detection, the readers on hand-made
// and damaged input, and the extractor's rules against escapes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/ar_reader.h"
#include "archive/extractor.h"
#include "archive/gzip_writer.h"
#include "archive/tar_writer.h"
#include "archive/unarchive.h"
#include "base/fs.h"
#include "base/test_util.h"
#include "base/walk.h"

namespace yot::archive {
namespace {

using testing_util::TempDir;

std::string slurp(const std::string& p) {
  auto r = read_file(p);
  return r ? *r : "<missing>";
}

// lstat does not follow links, so a dangling symlink counts as present.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Returns the permission, set-id and sticky bits without the file kind. A failed lstat gives 0,
// which a test cannot tell from a file of mode 0.
mode_t mode_of(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void put(const std::string& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_TRUE(write_full(fd, bytes, p));
  ::close(fd);
}

// One tar entry: header, content, fill to the block size.
std::string tar_entry(std::string_view name, char type, std::string_view content = "",
                      std::string_view link = "", uint32_t mode = 0644) {
  std::string b(512, '\0');
  auto r = format_ustar_header(b.data(), name, type, mode, content.size(), 0, link);
  EXPECT_TRUE(r) << r.error().message();
  b += content;
  // The outer remainder leaves full blocks alone: 5 bytes of content get 507 zeros, 700 get 324,
  // and 0 or 512 get none.
  b.append((512 - content.size() % 512) % 512, '\0');
  return b;
}

std::string tar_end() { return std::string(1024, '\0'); }

std::string gzip_bytes(std::string_view data, const TempDir& t) {
  std::string p = t / "gz.tmp";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  {
    // The inner scope destroys the writer before its descriptor is closed and the file is read
    // back.
    GzipWriter gz(fd, p);
    EXPECT_TRUE(gz.write(data.data(), data.size()));
    EXPECT_TRUE(gz.finish());
  }
  ::close(fd);
  std::string out = slurp(p);
  ::unlink(p.c_str());
  return out;
}

// Folds both outcomes into one string, so a table row can expect either "<ok>" or an exact error
// message.
std::string unar_error(const std::string& archive, const std::string& out, int strip = 0) {
  auto r = unarchive(archive, out, strip);
  return r ? "<ok>" : r.error().message();
}

// With n 0 the name comes back untouched, leading slash included. Otherwise leading slashes and
// "." parts do not count: "///a/b" and "././a/b" both become "b" for n 1. Only one slash goes with
// a removed part, so "a//b" gives "/b". A name with no more than n parts becomes empty.
TEST(StripComponents, Table) {
  struct Case {
    std::string_view name;
    int n;
    std::string_view want;
  } cases[] = {
      {"pkg-1.0/src/a.c", 0, "pkg-1.0/src/a.c"},
      {"/abs/x", 0, "/abs/x"},
      {"pkg-1.0/src/a.c", 1, "src/a.c"},
      {"pkg-1.0/", 1, ""},
      {"pkg-1.0", 1, ""},
      {"a/b", 2, ""},
      {"a/b/c", 2, "c"},
      {"///a/b", 1, "b"},
      {"././a/b", 1, "b"},
      {"a//b", 1, "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_components(c.name, c.n), c.want) << c.name << " " << c.n;
  }
}

// ".." can climb no higher than the output directory: "a/../../b" under "o" becomes "o/b".
// Absolute names are taken as relative to it, "..data" is an ordinary name, and an output
// directory of "." adds no prefix.
TEST(SafeJoin, Table) {
  struct Case {
    std::string_view out, name, want;
  } cases[] = {
      {"/o", "a/b", "/o/a/b"},
      {"/o", "../../etc/x", "/o/etc/x"},
      {"/o", "/etc/passwd", "/o/etc/passwd"},
      {"/o", "..data", "/o/..data"},
      {"o", "a/../../b", "o/b"},
      {".", "x/./y", "x/y"},
      {"/o", "./", "/o"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_join(c.out, c.name), c.want) << c.name;
}

TEST(DetectFormat, Table) {
  // The tar marker fills bytes 257 to 261, so 262 bytes are the least that can be recognised; the
  // 261-byte row below is one short. Other short rows test the same edge for gzip, which needs its
  // third byte, and for deb, where a cut member name leaves a plain ar.
  std::string tar(300, '\0');
  std::memcpy(tar.data() + 257, "ustar", 5);
  struct Case {
    std::string head;
    Format want;
  } cases[] = {
      {std::string("\x1f\x8b\x08", 3), Format::kGzip},
      {std::string("\x1f\x8b", 2), Format::kUnknown},
      {"PK\x03\x04rest", Format::kZip},
      {"!<arch>\ndebian-binary   ", Format::kDeb},
      {"!<arch>\ndebian-binar", Format::kAr},
      {"!<arch>\n", Format::kAr},
      {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), Format::kXz},
      {"\x28\xb5\x2f\xfd", Format::kZstd},
      {"BZh9", Format::kBzip2},
      {tar, Format::kTar},
      {tar.substr(0, 261), Format::kUnknown},
      {std::string(512, '\0'), Format::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_format(c.head), c.want) << c.head;
}

TEST(ParseDecimal, Table) {
  EXPECT_EQ(parse_decimal("").value(), 0u);
  EXPECT_EQ(parse_decimal("1234").value(), 1234u);
  EXPECT_EQ(parse_decimal("12x").error().message(), "not a number: \"12x\"");
  EXPECT_EQ(parse_decimal("-1").error().message(), "not a number: \"-1\"");
}

// Only empty lines are dropped. The order of the lines, a trailing blank and a carriage return are
// kept as they stand.
TEST(Manifest, LinesKeptExactly) {
  TempDir t;
  t.write("m", "b\n\na \r\n\n\n");
  auto names = read_manifest(t / "m");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "a \r"}));
  auto missing = read_manifest(t / "nope");
  EXPECT_EQ(missing.error().message(), "open " + (t / "nope") + ": no such file or directory");
}

TEST(UstarHeader, FieldsAndLimits) {
  char b[512];
  ASSERT_TRUE(format_ustar_header(b, "dir/file", '0', 0755, 10, 1234, ""));
  EXPECT_EQ(std::string(b, 8), std::string("dir/file"));
  EXPECT_EQ(std::string(b + 100, 8), std::string("0000755\0", 8));
  // Numbers are octal with leading zeros and a final NUL: 10 is written as 12, and 1234 as 2322
  // (2*512 + 3*64 + 2*8 + 2).
  EXPECT_EQ(std::string(b + 124, 12), std::string("00000000012\0", 12));
  EXPECT_EQ(std::string(b + 136, 12), std::string("00000002322\0", 12));
  EXPECT_EQ(std::string(b + 257, 8), std::string("ustar\0"
                                                 "00",
                                                 8));
  unsigned sum = 0;
  // The checksum is the sum of all bytes as unsigned values, with its own field, bytes 148 to 155,
  // counted as eight spaces.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : (unsigned char)b[i];
  EXPECT_EQ(std::stoul(std::string(b + 148, 6), nullptr, 8), sum);

  // A long name is split between the prefix and the name field.
  std::string long_name = std::string(120, 'p') + "/" + std::string(90, 'n');
  // The 211-byte name is cut at its slash, which is stored in neither field. The prefix holds at
  // most 155 bytes and the name field 100.
  ASSERT_TRUE(format_ustar_header(b, long_name, '0', 0644, 0, 0, ""));
  EXPECT_EQ(std::string(b + 345, 120), std::string(120, 'p'));
  EXPECT_EQ(std::string(b, 90), std::string(90, 'n'));

  // The first row has no slash to split at, and the second needs a prefix of 156 bytes, one too
  // many. The other rows put the link name and the time just past their limits.
  struct Bad {
    std::string name;
    std::string link;
    int64_t mtime;
    std::string want;
  } bad[] = {
      {std::string(101, 'x'), "", 0, "name does not fit a USTAR header"},
      {std::string(156, 'p') + "/n", "", 0, "name does not fit a USTAR header"},
      {"a", std::string(101, 'l'), 0, "link name does not fit a USTAR header"},
      {"a", "", -1, "modification time does not fit a USTAR header"},
  };
  for (const Bad& c : bad) {
    auto r = format_ustar_header(b, c.name, '0', 0644, 0, c.mtime, c.link);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Builds a small source tree with an executable, a directory and a symlink. The tests call
// write(), which opens src as a descriptor; entry names and the output name are then relative to
// src, so archives appear beside their inputs.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("src/b.txt", "bee\n");
    t.write("src/a.txt", "ay\n");
    t.write("src/run.sh", "#!/bin/sh\n", 0755);
    t.mkdir("src/dir");
    t.write("src/dir/inner", "in\n");
    t.symlink("a.txt", "src/link");
  }
  Result<void> write(std::vector<std::string> names, const std::string& out, int64_t m = 0) {
    int dir = ::open((t / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto r = write_deterministic_tar_gz(dir, out, std::move(names), m);
    ::close(dir);
    return r;
  }
  TempDir t;
};

// Packs the same entries three times. The second run differs only in read and write bits, file
// times and name order, and must match byte for byte; the third adds an execute bit to a.txt and
// must differ. The time passed in stays 99 throughout.
TEST_F(WriterTest, ByteIdenticalAndOnlyTheExecuteBitCounts) {
  std::vector<std::string> names = {"run.sh", "link", "dir", "b.txt", "a.txt"};
  ASSERT_TRUE(write(names, "one.tar.gz", 99));
  std::string one = slurp(t / "src/one.tar.gz");
  EXPECT_EQ(one.substr(0, 10), std::string(kGzipHeader));
  EXPECT_FALSE(exists(t / "src/one.tar.gz.tmp"));

  // Times, owners' read/write bits and listing order change nothing.
  ::chmod((t / "src/a.txt").c_str(), 0600);
  struct timespec times[2] = {{12345, 0}, {12345, 0}};
  ::utimensat(AT_FDCWD, (t / "src/b.txt").c_str(), times, 0);
  std::reverse(names.begin(), names.end());
  ASSERT_TRUE(write(names, "two.tar.gz", 99));
  EXPECT_EQ(slurp(t / "src/two.tar.gz"), one);

  ::chmod((t / "src/a.txt").c_str(), 0700);
  ASSERT_TRUE(write(names, "three.tar.gz", 99));
  EXPECT_NE(slurp(t / "src/three.tar.gz"), one);
}

// The list names a.txt twice and includes a fifo. Neither stops the round trip: the duplicate does
// no damage, and the fifo is merely absent afterwards.
TEST_F(WriterTest, RoundTripThroughTheExtractor) {
  ASSERT_TRUE(::mkfifo((t / "src/fifo").c_str(), 0644) == 0);
  ASSERT_TRUE(write({"b.txt", "a.txt", "a.txt", "dir", "link", "run.sh", "fifo"}, "x.tar.gz"));
  ASSERT_TRUE(unarchive(t / "src/x.tar.gz", t / "out", 0));
  EXPECT_EQ(slurp(t / "out/a.txt"), "ay\n");
  EXPECT_EQ(slurp(t / "out/b.txt"), "bee\n");
  EXPECT_EQ(mode_of(t / "out/run.sh") & 0100, 0100u);
  EXPECT_TRUE(is_real_dir(t / "out/dir"));
  EXPECT_FALSE(exists(t / "out/dir/inner"));  // directories are not descended
  EXPECT_FALSE(exists(t / "out/fifo"));
  char buf[16] = {};
  // readlink writes no terminating NUL; the zero-filled buffer supplies it, and 5 is the length of
  // "a.txt".
  ASSERT_EQ(::readlink((t / "out/link").c_str(), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "a.txt");
}

// An archive is built beside its target under a ".tmp" name, so a failing entry must remove that
// file and leave an older archive at the target as it was. Where there was no older archive,
// nothing may remain.
TEST_F(WriterTest, EntryErrorRemovesTheTemporaryFile) {
  t.write("src/old.tar.gz", "old");
  auto r = write({"a.txt", "missing"}, "old.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing: lstat missing: no such file or directory");
  EXPECT_FALSE(exists(t / "src/old.tar.gz.tmp"));
  EXPECT_EQ(slurp(t / "src/old.tar.gz"), "old");

  auto neg = write({"a.txt"}, "neg.tar.gz", -5);
  EXPECT_EQ(neg.error().message(), "a.txt: modification time does not fit a USTAR header");
  EXPECT_FALSE(exists(t / "src/neg.tar.gz.tmp"));
  EXPECT_FALSE(exists(t / "src/neg.tar.gz"));
}

TEST(TarReader, EndsAndDamage) {
  TempDir t;
  // Entry a takes bytes 0 to 1023. Entry b has its header at 1024, its content at 1536 and 324
  // bytes of fill after its 700, for 2560 in all. The cuts below follow from this: dropping the
  // last 100 bytes stays within the fill, while 512 * 3 + 100 keeps only 100 bytes of b's content.
  std::string two = tar_entry("a", '0', "alpha") + tar_entry("b", '0', std::string(700, 'b'));
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"complete", two + tar_end(), "<ok>"},
      {"no end blocks", two, "<ok>"},
      {"cut in a header", two + tar_entry("c", '0', "x").substr(0, 300), "<ok>"},
      {"cut in the fill", two.substr(0, two.size() - 100), "<ok>"},
      {"cut in content", two.substr(0, 512 * 3 + 100), "entry b: unexpected end of input"},
      {"bad checksum", two.substr(0, 1024) + std::string(512, 'x'), "invalid tar header"},
      {"zero then data", two + std::string(512, '\0') + tar_entry("c", '0'), "invalid tar header"},
  };
  for (const Case& c : cases) {
    std::string archive = t / c.name;
    // Plain tars need the marker at 257 to be recognised, which every case has.
    put(archive, c.bytes);
    std::string out = t / ("out-" + c.name);
    EXPECT_EQ(unar_error(archive, out), c.want) << c.name;
    // Entry a comes before the damage in each row, so it must be extracted even when the archive
    // as a whole fails.
    EXPECT_EQ(slurp(out + "/a"), "alpha") << c.name;
    if (c.name == "cut in content") {
      EXPECT_FALSE(exists(out + "/b")) << "a partial file stayed behind";
    }
  }
}

// Member boundaries are invisible to the tar layer: m1 has no end blocks, so the reader has to go
// on into m2 to find entry two.
TEST(TarReader, GzipMembersAndDamage) {
  TempDir t;
  std::string m1 = gzip_bytes(tar_entry("one", '0', "1"), t);
  std::string m2 = gzip_bytes(tar_entry("two", '0', "2") + tar_end(), t);
  put(t / "multi.tgz", m1 + m2);
  ASSERT_EQ(unar_error(t / "multi.tgz", t / "m"), "<ok>");
  EXPECT_EQ(slurp(t / "m/one"), "1");
  EXPECT_EQ(slurp(t / "m/two"), "2");

  std::string corrupt = m1;
  // The last 8 bytes are the CRC and then the length, so offset size - 6 is the third CRC byte.
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC
  struct Case {
    // Damage in a member already being decoded comes through the tar reader with a "gzip:" prefix,
    // while a bad header of the next member names that stream. The byte 0x80 sets a reserved flag
    // bit, and three bytes are fewer than the ten of a header.
    std::string name, bytes, want;
  } cases[] = {
      {"truncated", m1.substr(0, m1.size() - 3), "tar stream 0: gzip: unexpected end of input"},
      {"bad crc", corrupt, "tar stream 0: gzip: checksum error"},
      {"garbage member", m1 + std::string("\x1f\x8b\x08\x80", 4) + "xxxxxxxx",
       "gzip stream 1: invalid header"},
      {"short second header", m1 + std::string("\x1f\x8b\x08", 3),
       "gzip stream 1: unexpected end of input"},
  };
  for (const Case& c : cases) {
    put(t / c.name, c.bytes);
    EXPECT_EQ(unar_error(t / c.name, t / ("o-" + c.name)), c.want) << c.name;
  }
}

// One ar member: header, content, pad byte after an odd size.
std::string ar_member(const std::string& name, const std::string& content) {
  // The fields add up to 60 bytes (16 + 12 + 6 + 6 + 8 + 10 + 2); the 61st is for the NUL of
  // snprintf.
  char h[61];
  std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0",
                "100644", content.size());
  std::string m(h, 60);
  m += content;
  if (content.size() % 2) m += '\n';
  return m;
}

// The "/" member must be passed over, and so must the pad byte after "abc", or the header of
// next.txt would be read one byte early.
TEST(ArReader, MembersPadsAndErrors) {
  TempDir t;
  auto member = ar_member;
  put(t / "ok.a", "!<arch>\n" + member("/", "symtab") + member("odd.txt/", "abc") +
                      member("next.txt/", "defg"));
  ASSERT_EQ(unar_error(t / "ok.a", t / "ok"), "<ok>");
  EXPECT_EQ(slurp(t / "ok/odd.txt"), "abc");
  EXPECT_EQ(slurp(t / "ok/next.txt"), "defg");
  EXPECT_EQ(mode_of(t / "ok/odd.txt"), 0644u & ~0u);

  std::string bad_size = member("x", "12");
  std::memcpy(bad_size.data() + 48, "12x       ", 10);
  struct Case {
    // The cuts count from the member's start: 30 is half a header, 62 leaves two of five content
    // bytes, and 61 keeps the single content byte but not its pad.
    std::string name, bytes, want;
  } cases[] = {
      {"partial header", "!<arch>\n" + member("a", "1").substr(0, 30),
       "ar: read header: unexpected end of input"},
      {"bad size", "!<arch>\n" + bad_size, "ar: bad size \"12x\": not a number: \"12x\""},
      {"cut content", "!<arch>\n" + member("a", "12345").substr(0, 62), "unexpected end of input"},
      {"no pad at the end", "!<arch>\n" + member("a", "1").substr(0, 61), "<ok>"},
  };
  for (const Case& c : cases) {
    put(t / c.name, c.bytes);
    EXPECT_EQ(unar_error(t / c.name, t / ("o-" + c.name)), c.want) << c.name;
  }
}

// A zip of stored entries. Each central-directory record names an entry and
// the index of the local entry it points at, so records may share data.
struct ZipRecord {
  std::string name;
  size_t local;
};
// Writes the local entries first and notes where each starts, then the central directory, then the
// end record that tells where the directory is. Data is stored uncompressed, so both size fields
// are equal. The `local` of each record must be a valid index into `locals`.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& locals,
                      const std::vector<ZipRecord>& records) {
  std::string out;
  // Little-endian fields of the given byte widths.
  auto fields = [&](std::initializer_list<std::pair<uint64_t, int>> fs) {
    for (auto [v, bytes] : fs) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
  };
  auto crc = [](const std::string& data) {
    return ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  };
  std::vector<uint64_t> offsets;
  for (const auto& [name, data] : locals) {
    offsets.push_back(out.size());
    fields({{0x04034b50, 4},
            {20, 2},
            {0, 2},
            {0, 2},
            {0, 4},
            {crc(data), 4},
            {data.size(), 4},
            {data.size(), 4},
            {name.size(), 2},
            {0, 2}});
    out += name + data;
  }
  uint64_t dir_off = out.size();
  for (const ZipRecord& r : records) {
    const std::string& data = locals[r.local].second;
    fields({{0x02014b50, 4},
            {3 << 8 | 20, 2},
            {20, 2},
            {0, 2},
            {0, 2},
            {0, 4},
            {crc(data), 4},
            {data.size(), 4},
            {data.size(), 4},
            {r.name.size(), 2},
            {0, 2},
            {0, 2},
            {0, 2},
            {0, 2},
            {uint64_t{0100644} << 16, 4},
            {offsets[r.local], 4}});
    out += r.name;
  }
  uint64_t dir_size = out.size() - dir_off;
  fields({{0x06054b50, 4},
          {0, 2},
          {0, 2},
          {records.size(), 2},
          {records.size(), 2},
          {dir_size, 4},
          {dir_off, 4},
          {0, 2}});
  return out;
}

TEST(ZipReader, EntriesSharingCompressedBytesAreRefused) {
  // A directory that points many entries at one range makes a small zip
  // expand without bound; nothing of such a zip is extracted.
  TempDir t;
  put(t / "ok.zip", zip_bytes({{"a", "one"}, {"b", "two"}}, {{"a", 0}, {"b", 1}}));
  // Three records share one local entry. The refusal has to come before extraction starts, so even
  // a, which would be valid on its own, must not appear.
  put(t / "bomb.zip", zip_bytes({{"a", "one"}}, {{"a", 0}, {"b", 0}, {"c", 0}}));
  ASSERT_EQ(unar_error(t / "ok.zip", t / "ok"), "<ok>");
  EXPECT_EQ(slurp(t / "ok/a"), "one");
  EXPECT_EQ(slurp(t / "ok/b"), "two");
  EXPECT_EQ(unar_error(t / "bomb.zip", t / "bomb"), "zip: entry \"b\" overlaps entry \"a\"");
  EXPECT_EQ(list_dir_sorted(t / "bomb").value_or(std::vector<std::string>{"<error>"}),
            std::vector<std::string>{});
}

// The name ends in .tar, but that does not help: 200 bytes are too few to hold the tar marker at
// 257.
TEST(Unarchive, UnknownFormat) {
  TempDir t;
  put(t / "short.tar", std::string(200, '\0'));
  EXPECT_EQ(unar_error(t / "short.tar", t / "o"),
            "unrecognized archive format for " + (t / "short.tar"));
}

// The first data.tar member must be unpacked straight from the stream, and only if it is itself a
// tar, compressed or not. The data.tar.zst member after it holds nonsense and is there to show
// that reading stops before it.
TEST(Unarchive, DebDataMemberIsReadInPlaceAndOnlyAsATar) {
  TempDir t;
  ::setenv("TMPDIR", t.path().c_str(), 1);
  std::string tar = tar_entry("./usr/share/f.txt", '0', "payload\n") + tar_end();
  const std::string head = "!<arch>\n" + ar_member("debian-binary", "2.0\n");
  auto deb = [&](const std::string& data_name, const std::string& data) {
    return head + ar_member("control.tar", "junk") + ar_member(data_name, data) +
           ar_member("data.tar.zst", "never read");
  };
  // A deb whose data member is a deb, a thousand levels deep: the engine
  // used to extract each level into a temporary directory of its own.
  std::string nested = deb("data.tar", tar);
  // The tar ends up inside 1001 debs; the reader has to stop at the first inner one with an error,
  // without descending.
  for (int i = 0; i < 1000; ++i) nested = deb("data.tar", nested);
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"plain", deb("data.tar", tar), "<ok>"},
      {"gz", deb("data.tar.gz/", gzip_bytes(tar, t)), "<ok>"},
      {"nested", nested, "deb: data.tar: not a tar archive"},
      {"zip", deb("data.tar", std::string("PK\x03\x04", 4) + std::string(40, '\0')),
       "deb: data.tar: not a tar archive"},
      {"no data", head, "deb: no data.tar.* member found"},
  };
  for (const Case& c : cases) {
    std::string in = t / (c.name + ".deb");
    std::string out = t / ("out-" + c.name);
    put(in, c.bytes);
    EXPECT_EQ(unar_error(in, out), c.want) << c.name;
    if (c.want == "<ok>") {
      EXPECT_EQ(slurp(out + "/usr/share/f.txt"), "payload\n") << c.name;
      EXPECT_EQ(list_dir_sorted(out).value(), std::vector<std::string>{"usr"}) << c.name;
    }
  }
  ::unsetenv("TMPDIR");
  // TMPDIR pointed at t during the run, so a temporary directory left behind would show up in this
  // listing.
  auto left = list_dir_sorted(t.path());
  ASSERT_TRUE(left);
  for (const std::string& n : *left) EXPECT_FALSE(n.starts_with("yot-")) << n;
}

TEST(Extractor, NoPartialFileAtAFinalName) {
  // While an entry's bytes arrive, nothing is at its final name yet (a
  // killed unar used to leave the part written so far there); a failed
  // entry leaves neither the final name nor its temporary sibling.
  TempDir t;
  auto out = Extractor::open(t / "out", 0);
  ASSERT_TRUE(out);
  // Looks for the final name on each read, which is while the extractor is still taking in the
  // entry. It yields 10 bytes and then either ends or, with fail set, returns an error.
  struct Watching : Source {
    std::string final_name;
    bool seen_early = false;
    size_t left = 10;
    bool fail = false;
    Result<size_t> read(char* buf, size_t n) override {
      seen_early = seen_early || exists(final_name);
      if (left == 0 && fail) return Error("cut off");
      size_t take = std::min(n, left);
      std::memset(buf, 'x', take);
      left -= take;
      return take;
    }
  };
  Watching ok;
  ok.final_name = t / "out/new.txt";
  ASSERT_TRUE(out->file("new.txt", 0644, ok, 10));
  EXPECT_FALSE(ok.seen_early);
  EXPECT_EQ(slurp(t / "out/new.txt"), "xxxxxxxxxx");

  Watching cut;
  cut.final_name = t / "out/cut.txt";
  cut.fail = true;
  EXPECT_FALSE(out->file("cut.txt", 0644, cut, 20));
  EXPECT_FALSE(cut.seen_early);
  EXPECT_EQ(list_dir_sorted(t / "out").value_or(std::vector<std::string>{"<error>"}),
            std::vector<std::string>{"new.txt"});
}

// The extractor's escape rules, each case a tar of a few entries; `o` is a
// directory outside the output directory.
TEST(Extractor, EscapesAreRefused) {
  struct Case {
    std::string name;
    std::string (*tar)(const std::string& o);
    std::string want;
  } cases[] = {
      {"dotdot", [](const std::string&) { return tar_entry("../../x", '0', "x"); }, "<ok>"},
      {"absolute", [](const std::string&) { return tar_entry("/abs/y", '0', "y"); }, "<ok>"},
      {"symlink then through it",
       [](const std::string& o) {
         // The link itself is stored without complaint; the error falls on the second entry, which
         // would be written through it.
         return tar_entry("link", '2', "", o) + tar_entry("link/file", '0', "z");
       },
       "entry link/file: entry escapes root: link/file"},
      {"symlink chain",
       [](const std::string& o) {
         // Both links exist before l1/f arrives, so the check has to follow l1 to l2 and from
         // there to the outside.
         return tar_entry("l1", '2', "", "l2") + tar_entry("l2", '2', "", o) +
                tar_entry("l1/f", '0', "z");
       },
       "entry l1/f: entry escapes root: l1/f"},
      {"relative symlink",
       [](const std::string&) {
         return tar_entry("up", '2', "", "../outside") + tar_entry("up/f", '0', "z");
       },
       "entry up/f: entry escapes root: up/f"},
      {"dangling symlink dir",
       [](const std::string& o) {
         // The link's target does not exist yet, and it must not be created through the link
         // either.
         return tar_entry("dl", '2', "", o + "/new") + tar_entry("dl/f", '0', "z");
       },
       "entry dl/f: entry escapes root: dl/f"},
      {"hard link through a symlinked dir",
       [](const std::string& o) {
         // For a hard link the target is checked as well: the entry's own name stays inside the
         // root, but its target passes through ld.
         return tar_entry("ld", '2', "", o) + tar_entry("h", '1', "", "ld/secret");
       },
       "entry h: entry escapes root: h"},
      {"directory below a symlink",
       [](const std::string& o) { return tar_entry("sd", '2', "", o) + tar_entry("sd/sub/", '5'); },
       "entry sd/sub/: entry escapes root: sd/sub/"},
  };
  for (const Case& c : cases) {
    TempDir t;
    t.write("outside/secret", "keep");
    std::string outside = t / "outside";
    put(t / "x.tar", c.tar(outside) + tar_end());
    EXPECT_EQ(unar_error(t / "x.tar", t / "out"), c.want) << c.name;
    // This holds for the rows that succeed too: "../../x" and "/abs/y" are placed inside the
    // output directory instead.
    auto listed = list_dir_sorted(outside);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{"secret"}) << c.name;
    EXPECT_EQ(slurp(outside + "/secret"), "keep") << c.name;
  }
}

TEST(Extractor, PlacesAndReplaces) {
  TempDir t;
  t.write("outside", "keep");
  t.mkdir("out/inside");
  // Pre-existing: a link to a file outside at a file's place, and a hard
  // link shared with a file outside.
  t.symlink(t / "outside", "out/viasym");
  ASSERT_EQ(::link((t / "outside").c_str(), (t / "out/shared").c_str()), 0);
  t.write("out/old", "old", 0600);
  t.symlink("inside", "out/inlink");
  // Entry order matters: x must exist before h links to it, and self before it is linked to
  // itself. That last link must leave the file's content intact.
  std::string tar = tar_entry("../../x", '0', "x") + tar_entry("viasym", '0', "new") +
                    tar_entry("shared", '0', "new") + tar_entry("old", '0', "fresh", "", 0755) +
                    tar_entry("inlink/through", '0', "ok") + tar_entry("..data", '0', "d") +
                    tar_entry("h", '1', "", "x") + tar_entry("self", '0', "s") +
                    tar_entry("self", '1', "", "self") + tar_entry("sub/", '5', "", "", 0500) +
                    tar_end();
  put(t / "x.tar", tar);
  ASSERT_EQ(unar_error(t / "x.tar", t / "out"), "<ok>");
  // Writing in place would change this file through the symlink viasym and again through the hard
  // link shared; both names must get new files instead.
  EXPECT_EQ(slurp(t / "outside"), "keep");
  EXPECT_EQ(slurp(t / "out/x"), "x");
  EXPECT_EQ(slurp(t / "out/viasym"), "new");
  EXPECT_EQ(mode_of(t / "out/viasym") & S_IFMT, 0u);  // mode_of masks the kind
  EXPECT_FALSE(is_real_dir(t / "out/viasym"));
  EXPECT_EQ(slurp(t / "out/shared"), "new");
  EXPECT_EQ(slurp(t / "out/old"), "fresh");
  EXPECT_EQ(mode_of(t / "out/old"), 0600u);  // an existing file keeps its bits
  EXPECT_EQ(slurp(t / "out/inside/through"), "ok");
  EXPECT_EQ(slurp(t / "out/..data"), "d");
  EXPECT_EQ(slurp(t / "out/h"), "x");
  EXPECT_EQ(slurp(t / "out/self"), "s");
  // The tar asks for 0500, but the directory ends up with the owner's write bit as well.
  EXPECT_EQ(mode_of(t / "out/sub"), 0700u);
  auto listed = list_dir_sorted(t / "out");
  ASSERT_TRUE(listed);
  for (const std::string& n : *listed) EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;
}

}  // namespace
}  // namespace yot::archive
