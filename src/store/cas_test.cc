/*
 * Exercises a store that keeps file contents as blobs named by their hash, describes a directory
 * by a sorted text manifest named by its own hash, and rebuilds such directories in a tree cache.
 * The tests write files below a temporary directory, hand them to store_tree or commit_stage, and
 * then look at the resulting paths, bytes, permission bits and inode numbers. Expected names are
 * computed with hash_bytes from literal contents, so a change in the manifest format or the hash
 * input shows up at once. Inode numbers tell sharing from copying: equal ones mean a hard link or
 * a rename. The last tests parse and format manifest text without a store.
 */
#include "store/cas.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/lines.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "store/hash.h"
#include "store/test_util.h"

namespace yot {
namespace {

using testing::mode_of;
using testing::names;
using testing::read;
using testing::TempDir;
using testing::write;

// Fixture that googletest builds anew for each test, so a test starts with an empty store in a
// directory of its own.
class CasTest : public ::testing::Test {
 protected:
  // Only the two roots are passed here. Creating the directories waits for SetUp, because
  // ASSERT_TRUE needs a function returning void and a failure there skips the test body.
  CasTest() : cas_(t_ / "store/cas", t_ / "tree-cache") {}
  void SetUp() override { ASSERT_TRUE(cas_.init()); }

  // Stores a directory that is expected to be storable and returns its tree hash. It returns a
  // value, so it can't use ASSERT; a failure is recorded with its message and an empty string is
  // returned, which lets the test run on.
  std::string store(const std::string& dir) {
    auto r = cas_.store_tree(dir);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }

  // Uses lstat, so for a symbolic link the number is that of the link and not of its target.
  // Comparisons make sense within one file system, which holds for paths below t_.
  ino_t inode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }

  // Must stay declared before cas_: members are initialized in this order, and the constructor
  // builds the paths of cas_ from t_. Destruction runs the other way round, so the directory
  // outlives the store.
  TempDir t_;
  Cas cas_;
};

TEST_F(CasTest, InitAndPaths) {
  // Masked to the owner's bits, since those of group and others depend on the umask of the test
  // run.
  EXPECT_EQ(mode_of(t_ / "store/cas/blob") & 0700, 0700);
  EXPECT_EQ(mode_of(t_ / "store/cas/tree") & 0700, 0700);
  EXPECT_EQ(mode_of(t_ / "tree-cache") & 0700, 0700);
  std::string h = hash_bytes("x");
  // Objects are spread over subdirectories named by the first two characters of their hash: one
  // starting with "ab" lies in blob/ab/ under its full name.
  EXPECT_EQ(cas_.blob_path(h), t_ / "store/cas/blob/" + h.substr(0, 2) + "/" + h);
  EXPECT_EQ(cas_.tree_path(h), t_ / "store/cas/tree/" + h.substr(0, 2) + "/" + h);
  EXPECT_EQ(cas_.tree_cache_path(h), t_ / "tree-cache/" + h.substr(0, 2) + "/" + h);
  EXPECT_EQ(cas_.blob_dir(), t_ / "store/cas/blob");
  EXPECT_EQ(cas_.tree_dir(), t_ / "store/cas/tree");
  EXPECT_EQ(cas_.tree_cache_dir(), t_ / "tree-cache");
  // Roots are tidied as text: "/x/" loses its trailing slash and "/y//z/" becomes "/y/z". These
  // two objects are never initialized, so the paths must be computable without the directories.
  EXPECT_EQ(Cas("/x/", "/y//z/").blob_path(h), "/x/blob/" + h.substr(0, 2) + "/" + h);
  EXPECT_EQ(Cas("/x/", "/y//z/").tree_cache_path(h), "/y/z/" + h.substr(0, 2) + "/" + h);
}

TEST_F(CasTest, StoreTreeWritesBlobsAndSortedManifest) {
  write(t_ / "s/b.txt", "bee", 0644);
  // Chosen for the sort order, which goes by the bytes of the whole path. '-' (0x2d) sorts before
  // '/' (0x2f), so "a-b" precedes "a/c", although the directory name "a" alone would sort before
  // "a-b".
  write(t_ / "s/a-b", "dash", 0600);
  write(t_ / "s/a/c", "sea", 0700);
  write(t_ / "s/with space/x y", "spaced", 0640);
  std::string tree = store(t_ / "s");
  // One line per file: path, blob hash and a flag, split by single spaces. Of the four modes
  // written above just 0700 has an execute bit, so "a/c" gets "x" and the others "-". The tree
  // hash is the hash of exactly this text, so a changed byte in the format renames the trees.
  std::string expected = "a-b " + hash_bytes("dash") + " -\n" +   //
                         "a/c " + hash_bytes("sea") + " x\n" +    //
                         "b.txt " + hash_bytes("bee") + " -\n" +  //
                         "with space/x y " + hash_bytes("spaced") + " -\n";
  EXPECT_EQ(tree, hash_bytes(expected));
  EXPECT_EQ(read(cas_.tree_path(tree)), expected);
  EXPECT_EQ(read(cas_.blob_path(hash_bytes("sea"))), "sea");
  // The blob doesn't take over the 0700 of its source. Whether the file is executable is recorded
  // in the manifest, so one blob can serve entries with either flag.
  EXPECT_EQ(mode_of(cas_.blob_path(hash_bytes("sea"))),
            static_cast<int>(0666 & ~testing::current_umask()));
  auto entries = cas_.read_tree_manifest(tree);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  // Reading back must keep the spaces inside the path apart from the two that separate the fields.
  EXPECT_EQ((*entries)[3], (TreeEntry{"with space/x y", hash_bytes("spaced"), "-"}));
  // The staging directory is left as it was.
  EXPECT_EQ(read(t_ / "s/a/c"), "sea");
}

// A directory without files is a valid tree with a manifest of no lines, and materializing it is
// no error.
TEST_F(CasTest, EmptyTree) {
  ASSERT_EQ(::mkdir((t_ / "empty").c_str(), 0777), 0);
  std::string tree = store(t_ / "empty");
  EXPECT_EQ(tree, hash_bytes(""));
  EXPECT_EQ(read(cas_.tree_path(tree)), "");
  auto m = cas_.materialize_tree(tree);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(names(*m).empty());
}

// Of a file's metadata just the execute flag reaches the manifest: 0755 and 0100 both give "x",
// 0644 and 0400 both give "-". Times are left out, so a rebuild at another time gets the same
// hash.
TEST_F(CasTest, TreeHashIgnoresTimesAndReadWriteBits) {
  write(t_ / "one/f", "same", 0644);
  write(t_ / "one/bin", "run", 0755);
  write(t_ / "two/f", "same", 0400);
  write(t_ / "two/bin", "run", 0100);
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t_ / "two/f").c_str(), times, 0), 0);
  EXPECT_EQ(store(t_ / "one"), store(t_ / "two"));
  write(t_ / "three/f", "same", 0644);
  write(t_ / "three/bin", "run", 0644);  // no execute bit: a different tree
  EXPECT_NE(store(t_ / "one"), store(t_ / "three"));
}

// A manifest lists files, and directories exist in it merely as parts of their paths. "b/empty"
// therefore adds no line, both hashes agree, and a restore can't bring it back.
TEST_F(CasTest, EmptySubdirectoryIsNotPartOfTheTree) {
  write(t_ / "a/f", "x");
  write(t_ / "b/f", "x");
  ASSERT_EQ(::mkdir((t_ / "b/empty").c_str(), 0777), 0);
  std::string tree = store(t_ / "b");
  EXPECT_EQ(tree, store(t_ / "a"));
  ASSERT_TRUE(cas_.restore_tree(tree, t_ / "restored"));
  EXPECT_EQ(names(t_ / "restored"), std::vector<std::string>{"f"});
}

// The link is followed for its bytes, so both lines carry the same blob hash. Its flag doesn't
// come from the target: "real" has mode 0644 and gets "-", while "link" gets "x".
TEST_F(CasTest, SymlinkIsStoredAsExecutableCopyOfItsTarget) {
  write(t_ / "s/real", "target", 0644);
  ASSERT_EQ(::symlink("real", (t_ / "s/link").c_str()), 0);
  std::string tree = store(t_ / "s");
  EXPECT_EQ(read(cas_.tree_path(tree)),
            "link " + hash_bytes("target") + " x\n" + "real " + hash_bytes("target") + " -\n");
}

TEST_F(CasTest, DanglingLinkFailsWithItsStatusError) {
  write(t_ / "s/f", "x");
  ASSERT_EQ(::symlink("nowhere", (t_ / "s/link").c_str()), 0);
  auto r = cas_.store_tree(t_ / "s");
  ASSERT_FALSE(r);
  // The message names the link, which is the entry to repair, and not the absent target "nowhere".
  EXPECT_EQ(r.error().message(), "stat " + (t_ / "s/link") + ": no such file or directory");
}

// An output holds bytes: what has none of its own (and may block a reader,
// or never end) is refused, naming it, whether it is in the tree or a link
// there leads to it.
TEST_F(CasTest, EntriesThatAreNoRegularFilesAreRefused) {
  const std::string tail = ": an output holds only regular files and symbolic links to them";
  // `make` creates the entry to refuse at the path it is given. It returns void so that ASSERT can
  // be used in it, though a failed ASSERT leaves just the lambda and not the test.
  struct Case {
    std::string name;
    std::function<void(const std::string& p)> make;
    std::string what;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "a FIFO"},
      {"socket",
       [](const std::string& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Strictly less, so that at least one zero byte from addr{} remains behind the copied
         // path as its terminator.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::copy(p.begin(), p.end(), addr.sun_path);
         // bind is what creates the socket's entry in the file system. The entry stays after the
         // descriptor is closed, so the commit finds it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "a socket"},
      {"link to a directory",
       [&](const std::string& p) {
         write(t_ / "elsewhere/d/f", "x");
         ASSERT_EQ(::symlink((t_ / "elsewhere/d").c_str(), p.c_str()), 0);
       },
       "a symbolic link to a directory"},
      {"link to a FIFO",
       [&](const std::string& p) {
         // Lies outside the stage, so the refusal must come from looking at what the link leads
         // to. Being outside, it also needs the cleanup at the top of the loop.
         ASSERT_EQ(::mkfifo((t_ / "fifo").c_str(), 0666), 0);
         ASSERT_EQ(::symlink((t_ / "fifo").c_str(), p.c_str()), 0);
       },
       "a symbolic link to a FIFO"},
      {"link to a device",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "a symbolic link to a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)remove_all(t_ / "s");
    (void)remove_all(t_ / "elsewhere");
    (void)remove_all(t_ / "fifo");
    // A regular file beside the bad entry shows that one refused entry fails the commit as a
    // whole.
    write(t_ / "s/a", "x");
    ASSERT_TRUE(make_dirs(t_ / "s/d"));
    c.make(t_ / "s/d/p");
    auto r = cas_.commit_stage(t_ / "s");
    ASSERT_FALSE(r);
    // The path in the message is relative to the stage, "d/p", as it would stand in the manifest.
    EXPECT_EQ(r.error().message(), "output file \"d/p\" is " + c.what + tail);
    // -1 stands for a path that no longer exists: a refused commit removes the staging directory
    // too, so a caller can't retry with the same one.
    EXPECT_EQ(mode_of(t_ / "s"), -1);
  }
}

TEST_F(CasTest, FileNameWithALineBreakIsRefused) {
  // The manifest is line-based: stored, "d/a\nb" would come back as "b".
  write(t_ / "s/d/a\nb", "x");
  auto r = cas_.store_tree(t_ / "s");
  ASSERT_FALSE(r);
  // The line break is shown escaped as \n, which keeps the message itself on one line.
  EXPECT_EQ(r.error().message(), "file name \"d/a\\nb\" holds a line break");
  EXPECT_FALSE(path_exists(cas_.blob_path(hash_bytes("x"))));
}

// Here opening the directory itself fails, so the message starts with "open" and names the
// directory; for a dangling link it starts with "stat" and names the entry.
TEST_F(CasTest, MissingDirectoryIsTheWalkError) {
  auto r = cas_.store_tree(t_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (t_ / "missing") + ": no such file or directory");
}

TEST_F(CasTest, LargeFilesAreStoredWhole) {
  // Three full mebibytes and five bytes, so that a copy loop also has to deal with a short last
  // piece.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // i * 131 alone would repeat every 256 bytes, and a lost or swapped chunk could go unnoticed.
  // Adding i >> 13 shifts the pattern every 8192 bytes: byte 0 is 0, byte 8192 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 13));
  std::string exact(1 << 20, 'q');  // exactly the in-memory limit
  write(t_ / "s/big", big);
  write(t_ / "s/exact", exact);
  std::string tree = store(t_ / "s");
  EXPECT_EQ(read(cas_.blob_path(hash_bytes(big))), big);
  EXPECT_EQ(read(cas_.blob_path(hash_bytes(exact))), exact);
  ASSERT_TRUE(cas_.restore_tree(tree, t_ / "r"));
  EXPECT_EQ(read(t_ / "r/big"), big);
}

TEST_F(CasTest, ExistingBlobIsNotRewritten) {
  write(t_ / "s/f", "content");
  // 2 << 20 is 2 MiB, above the 1 MiB in-memory limit, so both the small and the large route are
  // checked for reuse.
  write(t_ / "s/big", std::string(2 << 20, 'b'));
  store(t_ / "s");
  std::string blob = cas_.blob_path(hash_bytes("content"));
  std::string big_blob = cas_.blob_path(hash_bytes(std::string(2 << 20, 'b')));
  // Equal bytes afterwards would prove nothing, since a replacement holds the same ones. A blob
  // replaced by renaming a new file over it would show a different inode.
  ino_t before = inode(blob);
  ino_t big_before = inode(big_blob);
  write(t_ / "s2/g", "content");
  write(t_ / "s2/big", std::string(2 << 20, 'b'));
  store(t_ / "s2");
  EXPECT_EQ(inode(blob), before);
  EXPECT_EQ(inode(big_blob), big_before);
}

// The caller supplies the hash as the blob's name, and the source may be a file or a reader. As
// the name settles the content, a blob already present makes the call succeed without its source.
TEST_F(CasTest, StoreBlob) {
  write(t_ / "src", "blob bytes", 0755);
  std::string h = hash_bytes("blob bytes");
  ASSERT_TRUE(cas_.store_blob(h, t_ / "src"));
  EXPECT_EQ(read(cas_.blob_path(h)), "blob bytes");
  // An existing blob is kept and the source not read.
  ASSERT_TRUE(cas_.store_blob(h, t_ / "missing"));
  std::string h2 = hash_bytes("streamed");
  ASSERT_TRUE(cas_.store_blob_from_reader(h2, bytes_reader("streamed")));
  EXPECT_EQ(read(cas_.blob_path(h2)), "streamed");
}

// A hash becomes part of a path, so it has to be checked before a path is built from it. The calls
// taking a hash from outside are tried with one that would climb out of the store.
TEST_F(CasTest, InvalidHashesAreRefused) {
  const std::string bad = "../../../../etc/x";
  const std::string want = "invalid hash \"../../../../etc/x\"";
  write(t_ / "src", "x");
  EXPECT_EQ(cas_.store_blob(bad, t_ / "src").error().message(), want);
  EXPECT_EQ(cas_.store_blob_from_reader(bad, bytes_reader("x")).error().message(), want);
  EXPECT_EQ(cas_.read_tree_manifest(bad).error().message(), want);
  EXPECT_EQ(cas_.restore_tree(bad, t_ / "r").error().message(), want);
  EXPECT_EQ(cas_.materialize_tree(bad).error().message(), want);
  EXPECT_EQ(cas_.place_in_tree_cache(bad, t_ / "src").error().message(), want);
  // Length and hex digits are not enough: 64 times 'A' is refused because the digits must be lower
  // case. Otherwise one content could have two names.
  std::string upper(64, 'A');
  EXPECT_EQ(cas_.materialize_tree(upper).error().message(), "invalid hash \"" + upper + "\"");
  // The refused place_in_tree_cache must not have moved its source away.
  EXPECT_EQ(read(t_ / "src"), "x");
}

// A restored plain file is a hard link to its blob, so it costs no space but shows the blob's mode
// instead of the original 0600. Here the executable's blob was stored by store_tree without
// execute bits. An inode has one mode, so the tool must be a copy of its own, and it gets 0755
// rather than the original 0700.
TEST_F(CasTest, RestoreLinksFilesAndCopiesExecutables) {
  write(t_ / "s/lib/data", "data", 0600);
  write(t_ / "s/bin/tool", "#!/bin/sh\n", 0700);
  std::string tree = store(t_ / "s");
  ASSERT_TRUE(cas_.restore_tree(tree, t_ / "r"));
  EXPECT_EQ(read(t_ / "r/lib/data"), "data");
  EXPECT_EQ(inode(t_ / "r/lib/data"), inode(cas_.blob_path(hash_bytes("data"))));
  EXPECT_EQ(mode_of(t_ / "r/lib/data"), static_cast<int>(0666 & ~testing::current_umask()));
  EXPECT_EQ(read(t_ / "r/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(t_ / "r/bin/tool"), 0755);
  EXPECT_NE(inode(t_ / "r/bin/tool"), inode(cas_.blob_path(hash_bytes("#!/bin/sh\n"))));
}

TEST_F(CasTest, RestoreRefusesEscapingPaths) {
  std::string blob = hash_bytes("x");
  ASSERT_TRUE(cas_.store_blob_from_reader(blob, bytes_reader("x")));
  struct Case {
    std::string path;
    std::string message;
  };
  // "../evil" and "a/../../evil" climb out of the target and "/etc/evil" ignores it. "a/.." would
  // name the target directory itself and is refused as well, as is a path of no characters.
  const Case cases[] = {
      {"../evil", "invalid path \"../evil\" in tree manifest"},
      {"a/../../evil", "invalid path \"a/../../evil\" in tree manifest"},
      {"a/..", "invalid path \"a/..\" in tree manifest"},
      {"/etc/evil", "invalid path \"/etc/evil\" in tree manifest"},
      {"", "invalid path \"\" in tree manifest"},
  };
  for (const Case& c : cases) {
    // The valid entry comes first on purpose. If paths were checked while restoring, "good" would
    // already be written when the bad one is met.
    std::string manifest = "good " + blob + " -\n" + c.path + " " + blob + " -\n";
    std::string tree = hash_bytes(manifest);
    // Written directly to its place, since store_tree would not produce such a manifest. Its name
    // is the proper hash of its text, so the path is all there is to object to.
    ASSERT_TRUE(atomic_write(cas_.tree_path(tree), manifest));
    // The target is one level below r, so a file escaping through "../evil" would land in r/evil,
    // where the check below would see it.
    auto r = cas_.restore_tree(tree, t_ / "r/d");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(names(t_ / "r").empty()) << "nothing is written before the check";
  }
  // The other field ends up in a path as well, the blob's, so it has to pass the same hash check
  // as the tree hash.
  std::string manifest = "ok ../../x -\n";
  std::string tree = hash_bytes(manifest);
  ASSERT_TRUE(atomic_write(cas_.tree_path(tree), manifest));
  EXPECT_EQ(cas_.restore_tree(tree, t_ / "r/d").error().message(), "invalid hash \"../../x\"");
}

TEST_F(CasTest, RestoreOfMissingBlobNamesTheEntry) {
  std::string blob = hash_bytes("never stored");
  // A well-formed manifest whose blob was never stored. The error is prefixed with the entry,
  // because the blob's path alone doesn't tell which file of the tree is affected.
  std::string manifest = "dir/f " + blob + " -\n";
  std::string tree = hash_bytes(manifest);
  ASSERT_TRUE(atomic_write(cas_.tree_path(tree), manifest));
  auto r = cas_.restore_tree(tree, t_ / "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "restore dir/f: open " + cas_.blob_path(blob) + ": no such file or directory");
  // The same with the "x" flag: plain files are linked and these are copied, yet both must fail
  // with the same wording.
  std::string xmanifest = "tool " + blob + " x\n";
  std::string xtree = hash_bytes(xmanifest);
  ASSERT_TRUE(atomic_write(cas_.tree_path(xtree), xmanifest));
  EXPECT_EQ(cas_.restore_tree(xtree, t_ / "r").error().message(),
            "restore tool: open " + cas_.blob_path(blob) + ": no such file or directory");
}

TEST_F(CasTest, ReadTreeManifestOfMissingTree) {
  // Well-formed, so it passes the hash check and the failure comes from opening the file.
  // is_not_found lets a caller tell an absent tree from other errors without reading the message.
  std::string h(64, 'e');
  auto r = cas_.read_tree_manifest(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + cas_.tree_path(h) + ": no such file or directory");
  EXPECT_TRUE(r.error().is_not_found());
}

TEST_F(CasTest, MaterializeTree) {
  write(t_ / "s/a", "A");
  write(t_ / "s/x/b", "B", 0755);
  std::string tree = store(t_ / "s");
  auto m = cas_.materialize_tree(tree);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, cas_.tree_cache_path(tree));
  EXPECT_EQ(read(*m + "/a"), "A");
  EXPECT_EQ(mode_of(*m + "/x/b"), 0755);
  // A second call finds it; no temporary directories remain.
  auto again = cas_.materialize_tree(tree);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  EXPECT_EQ(names(t_ / "tree-cache/" + tree.substr(0, 2)), std::vector<std::string>{tree});
}

// The second call for a tree takes whatever lies at its cache path, so a half-made directory must
// not appear there. After the failure the two-character subdirectory holds neither the tree nor a
// temporary name.
TEST_F(CasTest, MaterializeFailureLeavesNothing) {
  std::string manifest = "f " + hash_bytes("absent") + " -\n";
  std::string tree = hash_bytes(manifest);
  ASSERT_TRUE(atomic_write(cas_.tree_path(tree), manifest));
  auto m = cas_.materialize_tree(tree);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("restore f: open ")) << m.error().message();
  EXPECT_TRUE(names(t_ / "tree-cache/" + tree.substr(0, 2)).empty());
}

TEST_F(CasTest, CommitStageMakesTheCachedTreeFromTheBlobs) {
  write(t_ / "stage/out.txt", "built");
  write(t_ / "stage/sub/tool", "run", 0755);
  // A relative link inside the stage. It gives "alias" the same blob as "out.txt" but with the
  // flag "x".
  ASSERT_EQ(::symlink("out.txt", (t_ / "stage/alias").c_str()), 0);
  ASSERT_TRUE(make_dirs(t_ / "stage/empty"));
  // Noted before the commit, which removes the stage, to show later that the file was moved and
  // not copied.
  ino_t staged_tool = inode(t_ / "stage/sub/tool");
  auto c = cas_.commit_stage(t_ / "stage");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->path, cas_.tree_cache_path(c->tree_hash));
  EXPECT_EQ(mode_of(t_ / "stage"), -1);
  EXPECT_EQ(read(cas_.tree_path(c->tree_hash)), "alias " + hash_bytes("built") + " x\n" +
                                                    "out.txt " + hash_bytes("built") + " -\n" +
                                                    "sub/tool " + hash_bytes("run") + " x\n");
  // What restoring the tree gives: files, no link, no empty directory.
  EXPECT_EQ(names(c->path), (std::vector<std::string>{"alias", "out.txt", "sub"}));
  EXPECT_EQ(read(c->path + "/out.txt"), "built");
  // "alias" and "out.txt" share the content "built" but differ in their flags. An inode has one
  // mode, so they can't both be links to that blob with the modes the flags ask for.
  EXPECT_EQ(mode_of(c->path + "/alias"), 0755);
  EXPECT_EQ(mode_of(c->path + "/sub/tool"), 0755);
  EXPECT_EQ(inode(c->path + "/out.txt"), inode(cas_.blob_path(hash_bytes("built"))));
  // Nothing writes into the tool any more: it became its blob, executable
  // like it, and the cached tree links it.
  EXPECT_EQ(inode(cas_.blob_path(hash_bytes("run"))), staged_tool);
  EXPECT_EQ(inode(c->path + "/sub/tool"), staged_tool);
  EXPECT_TRUE(c->open_for_writing.empty());
}

// A staged file that nothing can write into any more becomes its blob by
// a rename, small or large, executable or not, with a blob's permission
// bits (not the recipe's); the cached tree is made of links to the blobs,
// so the output costs no copy. Storing a directory that is not a staging
// directory (store_tree) moves nothing.
TEST_F(CasTest, CommitMovesStagedFilesIntoTheStore) {
  // The mode a new file gets with 0666 under the current umask, whatever mode the staged file had.
  const mode_t plain = 0666 & ~testing::current_umask();
  struct Case {
    std::string what;
    size_t size;
    mode_t staged_mode;
    mode_t blob_mode;
  };
  const Case cases[] = {
      {"small", 10, 0600, plain},
      {"large", size_t{3} << 20, 0644, plain},
      {"small executable", 10, 0700, 0755},
      {"large executable", size_t{3} << 20, 0755, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting with the case's name makes the content differ from case to case, so no case finds a
    // blob left by an earlier one.
    const std::string content = c.what + std::string(c.size, 'm');
    write(t_ / "kept/f", content, c.staged_mode);
    ino_t kept = inode(t_ / "kept/f");
    std::string tree = store(t_ / "kept");
    EXPECT_EQ(read(t_ / "kept/f"), content);
    // store_tree must leave the source independent of the store; a shared inode would let later
    // edits of "kept" reach the blob.
    EXPECT_NE(inode(cas_.blob_path(hash_bytes(content))), kept);
    (void)remove_all(cas_.blob_path(hash_bytes(content)));

    // The blob was just removed, so the commit has to provide it again. Had the copy from
    // store_tree remained, it could be reused and the inode checks would not show a move. The
    // manifest is still there from before.
    write(t_ / "stage/f", content, c.staged_mode);
    ino_t staged = inode(t_ / "stage/f");
    auto committed = cas_.commit_stage(t_ / "stage");
    ASSERT_TRUE(committed) << committed.error().message();
    // Both ways of storing must agree on the hash, although one copies the file and the other
    // moves it.
    EXPECT_EQ(committed->tree_hash, tree);
    const std::string blob = cas_.blob_path(hash_bytes(content));
    EXPECT_EQ(inode(blob), staged);
    EXPECT_EQ(mode_of(blob), static_cast<int>(c.blob_mode));
    // Stage, blob and cached tree show one inode throughout: the rename keeps it and the tree
    // links it. For executables this works because the moved blob itself has 0755.
    EXPECT_EQ(inode(committed->path + "/f"), staged);
    EXPECT_EQ(hash_file(blob).value_or(""), hash_bytes(content));
    EXPECT_EQ(mode_of(t_ / "stage"), -1);
  }
}

// A staged file with another name, or a symbolic link's target, may be
// written through that name later (a source the recipe hard-linked into
// its output, a file it keeps elsewhere): it is copied and stays where it
// was, and a later write through the other name reaches nothing stored.
TEST_F(CasTest, CommitCopiesFilesThatHaveOtherNames) {
  // 7 bytes and 3 MiB lie on either side of the in-memory limit, so both ways of copying are
  // covered.
  for (size_t size : {size_t{7}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'o');
    (void)remove_all(t_ / "src");
    write(t_ / "src/linked", content + "linked");
    write(t_ / "src/target", content + "target");
    // The second round counts on the first commit having removed the stage; otherwise link and
    // symlink would fail because the names exist.
    ASSERT_TRUE(make_dirs(t_ / "stage"));
    // Gives the staged file a second name, so its link count is 2. Renaming it into the store
    // would leave "src/linked" as a way to write into the blob.
    ASSERT_EQ(::link((t_ / "src/linked").c_str(), (t_ / "stage/hard").c_str()), 0);
    ASSERT_EQ(::symlink((t_ / "src/target").c_str(), (t_ / "stage/soft").c_str()), 0);
    ino_t linked = inode(t_ / "src/linked");
    ino_t target = inode(t_ / "src/target");
    auto c = cas_.commit_stage(t_ / "stage");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->open_for_writing.empty());
    EXPECT_EQ(inode(t_ / "src/linked"), linked);
    EXPECT_EQ(inode(t_ / "src/target"), target);
    for (const char* name : {"linked", "target"}) {
      // Opening with "ab" appends to the existing inode instead of replacing the file, so a blob
      // sharing that inode would grow by "later".
      FILE* f = std::fopen((t_ / "src/" + name).c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::fputs("later", f);
      std::fclose(f);
    }
    EXPECT_EQ(read(c->path + "/hard"), content + "linked");
    EXPECT_EQ(read(c->path + "/soft"), content + "target");
    for (const char* suffix : {"linked", "target"}) {
      const std::string blob = cas_.blob_path(hash_bytes(content + suffix));
      EXPECT_EQ(read(blob), content + suffix);
    }
  }
}

// A process the recipe left running may still write into a staged file
// after the commit (and during it). The store holds what was hashed; the
// writer reaches neither the blob nor the cached tree, and is reported.
// Small files are read into memory, large ones copied first: both kinds.
TEST_F(CasTest, AWriterLeftOnAStagedFileChangesNothingStored) {
  for (size_t size : {size_t{5}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    (void)remove_all(t_ / "stage");
    const std::string content(size, 'c');
    write(t_ / "stage/f", content);
    write(t_ / "stage/g", "closed");
    // Opened before the commit and kept open across it. A descriptor refers to the inode and not
    // the name, so renaming or removing the staged file would not cut this writer off.
    UniqueFd writer(::open((t_ / "stage/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    ino_t staged = inode(t_ / "stage/f");
    auto c = cas_.commit_stage(t_ / "stage");
    ASSERT_TRUE(c) << c.error().message();
    // Names are relative to the stage. "g" has no writer and must not be listed.
    EXPECT_EQ(c->open_for_writing, std::vector<std::string>{"f"});
    EXPECT_NE(inode(c->path + "/f"), staged);
    // Two kinds of change through the old descriptor: the first appends, the second cuts the file
    // to one byte. A stored file sharing the inode would fail the comparisons below.
    ASSERT_TRUE(write_full(writer.get(), "evil", "writer"));
    ASSERT_EQ(::ftruncate(writer.get(), 1), 0);
    EXPECT_EQ(read(c->path + "/f"), content);
    const std::string blob = cas_.blob_path(hash_bytes(content));
    EXPECT_EQ(hash_file(blob).value_or(""), hash_bytes(content));
  }
}

// A process the recipe left running that opens a staged file for writing
// while the commit hashes it (here one that keeps opening it and writing):
// whatever the timing, the store holds what its names say and the output
// what was staged. The writer waits in its open while the file is leased,
// and then reaches a file the store has dropped, or the staged one that
// was copied.
TEST_F(CasTest, AWriterOpeningAStagedFileDuringTheCommitChangesNothingStored) {
  // 16 MiB makes hashing take long enough for the shell's loop to get its opens in while the
  // commit runs.
  const std::string content(size_t{16} << 20, 'w');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    (void)remove_all(t_ / "store");
    (void)remove_all(t_ / "tree-cache");
    // The loop removes store and cache so that each round has to create the blob again; init puts
    // the directories back before the commit needs them.
    ASSERT_TRUE(cas_.init());
    write(t_ / "stage/f", content);
    // A marker for the start: the shell deletes it before entering its loop, so once it is gone
    // the writer is known to be running.
    write(t_ / "started", "");
    SpawnOptions o;
    // The word "sh" after the script becomes $0 and the test directory $1. ">>" opens the file
    // anew on each pass, and the loop ends by itself when that fails, as it does once the stage
    // directory is gone.
    o.argv = {"/bin/sh", "-c",
              "rm -f \"$1/started\"; while :; do printf evil >> \"$1/stage/f\" || exit 0; done",
              "sh", t_.path()};
    o.env = current_environment();
    o.std_out = StdStream::null();
    o.std_err = StdStream::null();
    auto pid = spawn_process(o);
    ASSERT_TRUE(pid) << pid.error().message();
    while (path_exists(t_ / "started")) std::this_thread::yield();
    auto c = cas_.commit_stage(t_ / "stage");
    ::kill(*pid, SIGKILL);
    (void)wait_process(*pid);
    // Checked after the kill and the wait, so that a failed commit doesn't return from the test
    // with the shell still writing.
    ASSERT_TRUE(c) << c.error().message();
    auto m = cas_.read_tree_manifest(c->tree_hash);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    // How many "evil" pieces got in before hashing varies, so the expected hash can't be computed
    // from `content`. It is taken from the manifest, and the stored files are hashed again to
    // compare with it.
    const std::string blob = cas_.blob_path((*m)[0].blob_hash);
    EXPECT_EQ(hash_file(blob).value_or(""), (*m)[0].blob_hash);
    EXPECT_EQ(hash_file(c->path + "/f").value_or(""), (*m)[0].blob_hash);
    const std::string stored = read(c->path + "/f");
    // The writer merely appends, so whatever was captured must begin with the staged bytes in
    // full.
    EXPECT_TRUE(stored.starts_with(content)) << stored.size();
  }
}

// An existing blob of the wrong size was changed in place through a hard
// link of a tree; a commit of the same content replaces it rather than
// linking the damage into a new tree.
TEST_F(CasTest, CommitReplacesABlobWhoseSizeChanged) {
  write(t_ / "s1/f", "right");
  auto first = cas_.commit_stage(t_ / "s1");
  ASSERT_TRUE(first);
  const std::string blob = cas_.blob_path(hash_bytes("right"));
  {
    // Appending in place turns the 5 bytes of "right" into 14 and keeps the inode, so the first
    // cached tree, which links the blob, shows the damage too.
    FILE* f = std::fopen(blob.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(" appended", f);
    std::fclose(f);
  }
  write(t_ / "s2/f", "right");
  // A further file makes this a different tree from the first, so it has to be built from the
  // blobs, where the damaged one would be linked in.
  write(t_ / "s2/other", "new tree");
  auto second = cas_.commit_stage(t_ / "s2");
  ASSERT_TRUE(second);
  EXPECT_EQ(read(blob), "right");
  EXPECT_EQ(read(second->path + "/f"), "right");
}

// Committing content whose tree is already cached yields the same hash and path. The stage is used
// up all the same, so a caller need not clean up depending on the outcome.
TEST_F(CasTest, CommitStageOfCachedTreeRemovesStage) {
  write(t_ / "stage1/f", "same");
  auto first = cas_.commit_stage(t_ / "stage1");
  ASSERT_TRUE(first);
  write(t_ / "stage2/f", "same");
  auto second = cas_.commit_stage(t_ / "stage2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tree_hash, first->tree_hash);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(mode_of(t_ / "stage2"), -1);
  EXPECT_EQ(read(first->path + "/f"), "same");
}

// A commit compares a cached tree with its manifest (an output edited in
// place through an out link, which being a hard link of its blob edits the
// blob too); a repairing commit also checks the blobs and the manifest.
// Each replaces whatever it finds damaged from the staged files. A damaged
// file of each kind, one at a time.
TEST_F(CasTest, RepairingCommitReplacesWhatNoLongerMatches) {
  struct Case {
    std::string what;
    // Gets the tree hash and the path of the cached tree, and spoils one thing; lambdas that don't
    // need an argument leave it unnamed.
    std::function<void(const std::string& hash, const std::string& tree)> damage;
  };
  const std::string blob_x = hash_bytes("x\n");
  const Case cases[] = {
      {"cached file edited", [&](auto&, auto& tree) { write(tree + "/f", "x\nedited"); }},
      {"cached file made executable",
       [&](auto&, auto& tree) { ::chmod((tree + "/f").c_str(), 0755); }},
      {"cached file added", [&](auto&, auto& tree) { write(tree + "/extra", "e"); }},
      {"cached file removed", [&](auto&, auto& tree) { ::unlink((tree + "/sub/g").c_str()); }},
      {"blob edited", [&](auto&, auto&) { write(cas_.blob_path(blob_x), "x\nedited"); }},
      {"manifest edited",
       [&](auto& hash, auto&) { write(cas_.tree_path(hash), "f " + blob_x + " -\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)remove_all(t_ / "store");
    (void)remove_all(t_ / "tree-cache");
    ASSERT_TRUE(cas_.init());
    // Writes the same two files under the given name, since a commit removes its stage and each of
    // the three needs a fresh one.
    auto stage = [&](const std::string& name) {
      write(t_ / (name + "/f"), "x\n");
      write(t_ / (name + "/sub/g"), "g\n");
      return t_ / name;
    };
    auto first = cas_.commit_stage(stage("s1"));
    ASSERT_TRUE(first);
    c.damage(first->tree_hash, first->path);
    auto plain = cas_.commit_stage(stage("s2"));
    ASSERT_TRUE(plain);
    auto entries = cas_.read_tree_manifest(first->tree_hash);
    // The manifest is read again after the plain commit, and three things must agree: it can be
    // read, the cached tree matches it, and the blob's bytes hash to its name. The order matters,
    // because entries may be dereferenced only after it is known to hold a value.
    bool damaged = !entries || !cas_.tree_dir_matches(first->path, *entries) ||
                   hash_file(cas_.blob_path(blob_x)).value_or("") != blob_x;
    EXPECT_FALSE(damaged);

    auto repaired = cas_.commit_stage(stage("s3"), /*repair=*/true);
    ASSERT_TRUE(repaired) << repaired.error().message();
    // Repair happens in place: hash and path stay what they were, so links to the cached tree
    // still lead to it.
    EXPECT_EQ(repaired->tree_hash, first->tree_hash);
    EXPECT_EQ(repaired->path, first->path);
    EXPECT_EQ(read(cas_.tree_path(first->tree_hash)),
              "f " + blob_x + " -\nsub/g " + hash_bytes("g\n") + " -\n");
    // Read once more, because the repair may have rewritten the manifest since the last reading.
    entries = cas_.read_tree_manifest(first->tree_hash);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(cas_.tree_dir_matches(first->path, *entries));
    EXPECT_EQ(hash_file(cas_.blob_path(blob_x)).value_or(""), blob_x);
    EXPECT_EQ(read(first->path + "/f"), "x\n");
  }
}

TEST_F(CasTest, PlaceTreeSymlinkIsRelative) {
  write(t_ / "s/f", "x");
  auto c = cas_.commit_stage(t_ / "s");
  ASSERT_TRUE(c);
  // "build/req" doesn't exist yet, so placing the link has to create its parent directories.
  std::string link = t_ / "build/req/out";
  ASSERT_TRUE(place_tree_symlink(link, c->path));
  std::string text = std::filesystem::read_symlink(link).string();
  // The text is relative to the directory holding the link: from build/req two steps up reach the
  // root, then down into the cache. Moving the whole root therefore doesn't break the link.
  EXPECT_EQ(text, "../../tree-cache/" + c->tree_hash.substr(0, 2) + "/" + c->tree_hash);
  EXPECT_EQ(read(link + "/f"), "x");
  EXPECT_EQ(linked_tree_hash(link), c->tree_hash);
  // Anything but such a link names no tree.
  ASSERT_EQ(::symlink("../elsewhere/abc", (t_ / "build/req/other").c_str()), 0);
  write(t_ / "build/req/file", "x");
  for (const char* name : {"other", "file", "missing"}) {
    EXPECT_EQ(linked_tree_hash(t_ / (std::string("build/req/") + name)), std::nullopt) << name;
  }
  // No relative route can be worked out from a relative directory to an absolute path. The message
  // gives the link's directory, "relative", and not the link itself.
  auto bad = place_tree_symlink("relative/out", "/abs/tree");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "rel: can't make /abs/tree relative to relative");
}

TEST_F(CasTest, ConcurrentCommitsOfOneTreeAllSucceed) {
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread gets a stage of its own with identical content, so the commits compete for the
    // same blobs, manifest and cache path.
    write(t_ / ("stage" + std::to_string(i) + "/dir/f"), "same");
    write(t_ / ("stage" + std::to_string(i) + "/g"), "other", 0755);
  }
  // Sized before the threads start, so each writes to its own element and the vector never moves.
  // The initial error makes a slot that was never filled count as a failure.
  std::vector<Result<CommittedTree>> results(kThreads, Error("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them thanks to the joins below.
    threads.emplace_back(
        [&, i] { results[i] = cas_.commit_stage(t_ / ("stage" + std::to_string(i))); });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, results[0]->path);
  }
  EXPECT_EQ(read(results[0]->path + "/dir/f"), "same");
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mode_of(t_ / ("stage" + std::to_string(i))), -1);
  // No temporary names are left anywhere in the store.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  }
}

// Fields are split from the right, so a path may contain spaces. Lines with fewer than two spaces
// are skipped without an error, a carriage return before the line end is dropped, and the last
// line needs no line break. Neither path nor hash is validated here: "h1" passes, and restoring
// does those checks.
TEST(ParseTreeManifestTest, SplitsAtTheLastTwoSpaces) {
  std::vector<TreeEntry> entries;
  ASSERT_TRUE(
      parse_tree_manifest("a b c h1 x\n"
                          "no-spaces\n"
                          "one-space x\n"
                          "plain h2 -\r\n"
                          "  -\n"
                          "last h3 -",
                          entries));
  // Six lines give four entries: "no-spaces" and "one-space x" drop out, while "  -" has its two
  // spaces and yields an empty path and hash.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (TreeEntry{"a b c", "h1", "x"}));
  EXPECT_EQ(entries[1], (TreeEntry{"plain", "h2", "-"}));
  EXPECT_EQ(entries[2], (TreeEntry{"", "", "-"}));
  EXPECT_EQ(entries[3], (TreeEntry{"last", "h3", "-"}));
}

TEST(ParseTreeManifestTest, EmptyManifest) {
  std::vector<TreeEntry> entries;
  ASSERT_TRUE(parse_tree_manifest("", entries));
  EXPECT_TRUE(entries.empty());
}

TEST(ParseTreeManifestTest, LongLineStopsWithEntriesBeforeIt) {
  std::vector<TreeEntry> entries;
  // The middle line has 65536 + 4 = 65540 characters, which is over the limit. Parsing stops there
  // with an error, "first" stays in the output, and "later" is not reached, so a caller must check
  // the result before using the entries.
  std::string text = "first h -\n" + std::string(65536, 'p') + " h -\nlater h -\n";
  auto r = parse_tree_manifest(text, entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), line_too_long_error().message());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "first");
  std::vector<TreeEntry> fits;
  // 65531 + 4 = 65535 characters before the line break, which still fits.
  ASSERT_TRUE(parse_tree_manifest(std::string(65531, 'p') + " h -\n", fits));
  EXPECT_EQ(fits.size(), 1u);
}

TEST(FormatTreeManifestTest, RoundTrips) {
  std::vector<TreeEntry> entries = {{"a", std::string(64, '1'), "-"},
                                    {"b c", std::string(64, '2'), "x"}};
  std::string text = format_tree_manifest(entries);
  // The exact text is compared, and not just the way back, because tree hashes are taken over
  // these bytes. The space in "b c" is written as it is, without quoting, and relies on the split
  // from the right.
  EXPECT_EQ(text, "a " + std::string(64, '1') + " -\nb c " + std::string(64, '2') + " x\n");
  std::vector<TreeEntry> back;
  ASSERT_TRUE(parse_tree_manifest(text, back));
  EXPECT_EQ(back, entries);
}

}  // namespace
}  // namespace yot
