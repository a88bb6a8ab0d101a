/*
 * Runs the transports through fetch_url with real files, a test HTTP server and the git and curl
 * programs found through PATH. outcome() folds a result into one string to compare, and the
 * store's list of blobs shows what a fetch left behind. GitTest adds a small repository and a
 * TMPDIR of its own, so that a clone not cleaned up would be seen. The curl option check is also
 * called directly, on word lists that never reach curl.
 */
#include "fetch/transports.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/walk.h"
#include "fetch/test_support.h"
#include "net/test_http_server.h"
#include "store/hash.h"

namespace yot::fetch {
namespace {

using testing_util::TestHttpServer;
using Strings = std::vector<std::string>;

class TransportsTest : public ::testing::Test {
 protected:
  // What a transport returned: the hash, or the error text.
  std::string outcome(std::string_view url) {
    auto r = fetch_url(fx.cas, url);
    // The "error: " prefix keeps a failure from ever comparing equal to a hash, so one EXPECT_EQ
    // covers both kinds of result.
    return r ? *r : "error: " + r.error().message();
  }
  std::string blob(const std::string& hash) {
    // An unreadable blob yields a marker text, so the comparison fails with a readable message
    // instead of using an absent value.
    return read_file(fx.cas.blob_path(hash)).value_or("<missing>");
  }
  testing::StoreFixture fx;
};

TEST_F(TransportsTest, LocalFiles) {
  fx.tmp.write("src/a file.txt", "local");
  std::string p = fx.tmp / "src/a file.txt";
  // The file on disk has a real space in its name, so the fetch succeeds only if "%20" is decoded
  // before the file is opened.
  std::string enc = fx.tmp / "src/a%20file.txt";
  std::string h = hash_bytes("local");
  for (const std::string& url : {"file://" + enc, "FILE://" + enc, "file://somehost" + enc}) {
    EXPECT_EQ(outcome(url), h) << url;
  }
  EXPECT_EQ(blob(h), "local");
  // The open error arrives without a "GET" or URL prefix, and it names the path rather than the
  // URL.
  EXPECT_EQ(outcome("file://" + fx.tmp.path() + "/none"),
            "error: open " + fx.tmp.path() + "/none: no such file or directory");
  // Three successful fetches of equal bytes share one blob, since blobs are named by hash, and the
  // failed fetch adds none.
  EXPECT_EQ(fx.blob_files().size(), 1u);
}

TEST_F(TransportsTest, ConcurrentFetchesOfTheSameBytesLeaveOneBlob) {
  fx.tmp.write("src/same", std::string(3 << 20, 's'));
  std::string url = "file://" + fx.tmp.path() + "/src/same";
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own element of `got`, which has its full size before the first
    // thread starts, so no lock is needed. `i` is captured by value because the loop goes on
    // changing it.
    threads.emplace_back([&, i] { got[i] = outcome(url); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, hash_bytes(std::string(3 << 20, 's')));
  EXPECT_EQ(fx.blob_files().size(), 1u);
}

TEST_F(TransportsTest, SchemeErrors) {
  // An empty fragment counts as no ref, so "repo.git#" gets the same error as "repo.git". A bare
  // path has no scheme, which the message shows as "".
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://host/x", "error: unsupported URL scheme \"ftp\" in \"ftp://host/x\""},
      {"/tmp/x", "error: unsupported URL scheme \"\" in \"/tmp/x\""},
      {"http://h/%zz", "error: parse URL \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"curl://   ", "error: curl://: empty arguments"},
      {"git+https://host/repo.git",
       "error: git URL \"git+https://host/repo.git\": missing #ref fragment"},
      {"git+https://host/repo.git#",
       "error: git URL \"git+https://host/repo.git#\": missing #ref "
       "fragment"},
      {"git+http://h/%g#x",
       "error: parse git URL \"git+http://h/%g#x\": invalid URL escape \"%g\""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(outcome(url), want);
}

TEST_F(TransportsTest, Http) {
  TestHttpServer server;
  std::string big(5 << 20, 'b');
  server.put("a", "served");
  server.put("big", big);
  std::string h = hash_bytes("served");
  EXPECT_EQ(outcome(server.url("/files/a")), h);
  EXPECT_EQ(outcome(server.url("/redirect/2/a")), h);
  EXPECT_EQ(outcome(server.url("/slow/big")), hash_bytes(big));
  EXPECT_EQ(blob(h), "served");
  // Taken after the successful fetches, so the failures below must leave exactly this list.
  Strings before = fx.blob_files();

  std::string missing = server.url("/files/none");
  EXPECT_EQ(outcome(missing), "error: GET " + missing + ": status 404");
  std::string dropped = server.url("/drop/big");
  std::string got = outcome(dropped);
  // Only the start of the message is compared; the wording after "transfer closed" is left open.
  EXPECT_TRUE(got.starts_with("error: GET " + dropped + ": transfer closed")) << got;
  // Neither a partial body nor an error page becomes a blob.
  EXPECT_EQ(fx.blob_files(), before);
}

// A real repository with a branch and a tag, made with the git program.
class GitTest : public TransportsTest {
 protected:
  void SetUp() override {
    repo_ = fx.tmp / "repo";
    // `set -e` makes a failure of any step fail the whole command. The branch name and the user
    // are set explicitly so that the result does not hang on the machine's git configuration. The
    // tag is made between the two commits: "stable" holds "one" in f.txt while "main" holds "two".
    std::string cmd = "set -e; git init -q -b main '" + repo_ + "'; cd '" + repo_ +
                      "'; git config user.email t@e; git config user.name t;"
                      " echo one > f.txt; git add f.txt; git commit -q -m one; git tag stable;"
                      " echo two > f.txt; git commit -q -am two";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    tmpdir_ = fx.tmp / "tmp";
    fx.tmp.mkdir("tmp");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // Empty stands for "was not set", which is how TearDown reads it.
    old_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }
  // The tar archive git writes of a ref.
  std::string archive(const std::string& ref) {
    // Written beside tmpdir_, not inside it, or leftovers() would list it. For a branch or tag,
    // git takes the archive's file times from the commit, so a second run gives the same bytes and
    // the hashes can be compared.
    std::string out = fx.tmp / ("archive-" + ref + ".tar");
    std::string cmd = "git -C '" + repo_ + "' archive --format=tar " + ref + " > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(out).value_or("");
  }
  Strings leftovers() {
    auto names = list_dir_sorted(tmpdir_);
    // A listing that fails must not look like an empty directory, which is what the tests expect
    // to find.
    return names ? *names : Strings{"<unreadable>"};
  }
  std::string repo_, tmpdir_, old_tmpdir_;
};

TEST_F(GitTest, ClonesTheRefAndStoresItsArchive) {
  EXPECT_EQ(outcome("git+file://" + repo_ + "#main"), hash_bytes(archive("main")));
  EXPECT_EQ(outcome("git+file://" + repo_ + "#stable"), hash_bytes(archive("stable")));
  // If the two archives were equal, the checks above would pass even when the wrong ref was
  // cloned.
  EXPECT_NE(archive("main"), archive("stable"));
  EXPECT_EQ(leftovers(), Strings{});
}

TEST_F(GitTest, FailuresLeaveNothingBehind) {
  std::string url = "file://" + repo_;
  // 128 is the status git exits with on a fatal error, here a ref that does not exist.
  EXPECT_EQ(outcome("git+" + url + "#nope"), "error: git clone " + url + "#nope: exit status 128");
  // Neither the repository nor the ref can smuggle in an option.
  std::string marker = fx.tmp / "injected";
  EXPECT_TRUE(
      outcome("git+--upload-pack=touch " + marker + "#main").starts_with("error: git clone"));
  EXPECT_TRUE(
      outcome("git+" + url + "#--upload-pack=touch " + marker).starts_with("error: git clone"));
  // A failed clone alone proves little, since git could have run the command first; the absent
  // marker shows that `touch` never ran.
  EXPECT_FALSE(path_exists(marker));
  EXPECT_EQ(fx.blob_files(), Strings{});
  EXPECT_EQ(leftovers(), Strings{});
}

TEST_F(TransportsTest, Curl) {
  TestHttpServer server;
  server.put("a", "via curl");
  // The two blanks after -L act as a single separator between the words.
  EXPECT_EQ(outcome("curl://-L  " + server.url("/redirect/1/a")), hash_bytes("via curl"));
  EXPECT_EQ(blob(hash_bytes("via curl")), "via curl");
  Strings before = fx.blob_files();
  std::string missing = server.url("/files/none");
  // With --fail, curl exits with 22 on an HTTP status of 400 or above, so the 404 page is not
  // taken as content.
  EXPECT_EQ(outcome("curl://" + missing), "error: curl " + missing + ": exit status 22");
  // Without -L the redirect's empty body is all there is.
  EXPECT_EQ(outcome("curl://" + server.url("/redirect/1/a")), hash_bytes(""));
  std::string dropped = server.url("/drop/a");
  // 18 is curl's status for a transfer that ended before all the data came.
  EXPECT_EQ(outcome("curl://" + dropped), "error: curl " + dropped + ": exit status 18");
  Strings after = fx.blob_files();
  // The redirect fetched without -L succeeded after `before` was taken, so its empty blob is
  // expected and is removed from the list. Entries have the form "<first two digits>/<hash>".
  after.erase(
      std::remove(after.begin(), after.end(), hash_bytes("").substr(0, 2) + "/" + hash_bytes("")),
      after.end());
  EXPECT_EQ(after, before);
}

// A fetch URL's words must not make curl write a file (before the hash
// check could fail) or read its options from one.
TEST(CheckCurlWordsTest, RefusesOptionsThatWriteFilesOrReadConfiguration) {
  const std::string_view refused[] = {
      "-o",
      "-O",
      "-K",
      "-D",
      "-c",
      "-w",
      "-so",
      "-sKfile",
      "-LsO",
      "-sc/tmp/jar",
      "--output",
      "--output-dir",
      "--outp",
      "--remote-name",
      "--remote-name-all",
      "--remote-n",
      "--config",
      "--conf",
      "--dump-header",
      "--dump-h",
      "--trace",
      "--trace-ascii",
      "--trace-a",
      "--trace-time",
      "--cookie-jar",
      "--cookie-j",
      "--libcurl",
      "--stderr",
      "--etag-save",
      "--hsts",
      "--alt-svc",
      "--write-out",
      "--output=/x",
      "--expand-output",
  };
  for (std::string_view w : refused) {
    // The word under test comes second, after a harmless option, so a check that looked only at
    // the first word would fail here.
    const std::vector<std::string> words = {"-L", std::string(w), "/tmp/x", "https://h/f"};
    auto r = check_curl_words(words);
    // Stops the test on an unexpected pass, because the next line reads the error.
    ASSERT_FALSE(r.has_value()) << w;
    EXPECT_EQ(r.error().message(), "curl://: refused option \"" + std::string(w) +
                                       "\" (it writes files or reads configuration)");
  }
  // Everything else passes: values glued to a short option that takes one
  // are not read as options.
  const std::vector<std::string> allowed = {
      "-L",          "-s",       "-sSL",       "-HX-Token:oKc",
      "-uuser:pw",   "-A",       "agent-o",    "--cookie",
      "a=b",         "--header", "-",          "--no-remote-name",
      "--retry",     "3",        "--max-time", "9",
      "https://h/-o"};
  // In "-HX-Token:oKc" the letters o, K and c belong to the value of -H, while in "-so" the s
  // takes no value and the o is an option.
  EXPECT_TRUE(check_curl_words(allowed).has_value());
}

TEST_F(TransportsTest, RefusedCurlOptionsWriteNothing) {
  fx.tmp.write("src/f", "content");
  const std::string written = fx.tmp / "written";
  // The three URLs give the option as a separate word, glued to its value inside a group, and
  // abbreviated. The source file exists, so curl could have written the target had it been
  // started.
  for (const std::string& url : {"curl://-o " + written + " file://" + (fx.tmp / "src/f"),
                                 "curl://-sSo" + written + " file://" + (fx.tmp / "src/f"),
                                 "curl://--dump-h " + written + " file://" + (fx.tmp / "src/f")}) {
    EXPECT_TRUE(outcome(url).starts_with("error: curl://: refused option ")) << url;
    EXPECT_FALSE(path_exists(written)) << url;
  }
  EXPECT_EQ(fx.blob_files(), Strings{});
}

TEST_F(TransportsTest, MissingProgramsFailToStart) {
  const char* old = getenv("PATH");
  // Copied before PATH is changed, for the setenv may invalidate `old`.
  std::string saved = old ? old : "";
  ::setenv("PATH", (fx.tmp / "empty").c_str(), 1);
  // Both fetches run before anything is checked, so PATH is back in place when the expectations
  // are evaluated.
  std::string curl = outcome("curl://http://x/");
  std::string git = outcome("git+https://h/r#main");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(curl.starts_with("error: curl http://x/: ")) << curl;
  EXPECT_NE(curl.find("no such file or directory"), std::string::npos) << curl;
  EXPECT_TRUE(git.starts_with("error: git clone https://h/r#main: ")) << git;
}

}  // namespace
}  // namespace yot::fetch
