// `yot fetch` end to end: the usage forms, `.fetch` files and their errors,
// inline fetches, `add` and `hash`, every transport against a real peer (a
// loopback HTTP server in this process, a git repository made here, the
// curl program), mirrors that are unreachable or lie, and fetches from
// inside a recipe.
#include <gmock/gmock.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/walk.h"
#include "e2e_fixture.h"
#include "net/test_http_server.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::TestHttpServer;
using Strings = std::vector<std::string>;

// Drives the yot program against a loopback server that holds two small bodies, and checks exact
// output, exit codes and the files left in the store. Expected hashes come from the same literal
// texts that the server hands out, so a served body and its hash member must change together.
// Tests combine a correct hash with working, dead or wrong URLs through entry(), run the program,
// and compare the printed paths with blob_path().
class FetchTest : public E2eTest {
 protected:
  // The empty .yot.config marks the project root; UsageForms shows the error a command gives where
  // neither it nor .git is found. Bodies are registered under bare names, and the tests reach them
  // under /files/, /redirect/<n>/ and /drop/.
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
    server.put("zlib.tar.gz", "zlib bytes");
    server.put("lie", "other bytes");
  }
  // Blobs are spread over directories named by the first two hash digits, so a hash starting with
  // "ab" lies at blob/ab/ab.... Tests compare this text with the program's stdout byte for byte,
  // hence the real root.
  std::string blob_path(const std::string& hash) const {
    return real_root() + "/.yot/store/cas/blob/" + hash.substr(0, 2) + "/" + hash;
  }
  // Every file in the blob area, relative to it.
  Strings blob_files() const {
    Strings out;
    (void)walk_sorted(real_root() + "/.yot/store/cas/blob",
                      [&](const WalkEntry& e) -> Result<WalkAction> {
                        // Everything except directories is listed, so a partial download or
                        // temporary file left in the blob area would break the exact comparisons
                        // made with this list.
                        if (e.kind != EntryKind::kDir) out.emplace_back(e.rel);
                        return WalkAction::kContinue;
                      });
    return out;
  }
  // Formats a header line "name hash" followed by one URL per line. No blank line is added at the
  // end, so callers that join entries put the "\n" between them. AddAndHash also uses this as the
  // text that `add` must append.
  std::string entry(const std::string& name, const std::string& hash, const Strings& urls) {
    std::string text = name + " " + hash + "\n";
    for (const std::string& u : urls) text += u + "\n";
    return text;
  }

  TestHttpServer server;
  const std::string zlib = hash_bytes("zlib bytes");
  const std::string other = hash_bytes("other bytes");
  // A loopback port where nothing is expected to listen. Placed before a working URL, it shows
  // that a fetch moves on to the next mirror; placed alone, it shows that a stored blob needs no
  // mirror.
  const std::string unreachable = "http://127.0.0.1:1/zlib.tar.gz";
};

TEST_F(FetchTest, UsageForms) {
  RunResult help = run({"fetch", "-h"});
  EXPECT_EQ(help.code(), 0);
  EXPECT_EQ(help.out, "");
  Strings lines;
  for (size_t pos = 0; pos < help.err.size();) {
    size_t nl = help.err.find('\n', pos);
    lines.push_back(help.err.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // This must stop the test on a mismatch, because the checks below index up to lines[37].
  ASSERT_EQ(lines.size(), 38u) << help.err;
  EXPECT_EQ(lines[0], "usage: yot fetch [-e] [-f <file.fetch>] [name]     fetch from file");
  EXPECT_EQ(lines[22], "  hash  download the first working URL and print \"<hash> <url>\".");
  EXPECT_EQ(lines[34],
            "  curl://<curl args>        run `curl --fail --silent <args>`; stdout is stored");
  EXPECT_EQ(lines[37], "fetched bytes; a mismatch fails the fetch.");

  // Each case pairs the arguments with the exit code and the whole of stderr. A bare `fetch`
  // prints the same text as -h but exits 1, since help was not asked for. A help flag wins over
  // other problems: "--help -f" does not complain about the missing file argument.
  const std::pair<Strings, std::pair<int, std::string>> cases[] = {
      {{"fetch"}, {1, help.err}},
      {{"fetch", "--help", "-f"}, {0, help.err}},
      {{"fetch", "add", "a.fetch", "-h"}, {0, help.err}},
      {{"fetch", "hash", "--help"}, {0, help.err}},
      {{"fetch", "-e", "-f"}, {1, "yot fetch: -f requires a file argument\n"}},
      {{"fetch", "add", "a.fetch", "x"},
       {1, "usage: yot fetch add <file.fetch> <name> <url...>\n"}},
      {{"fetch", "hash"}, {1, "usage: yot fetch hash <url...>\n"}},
  };
  for (const auto& [args, want] : cases) {
    RunResult r = run(args);
    EXPECT_EQ(r.code(), want.first) << args.back();
    EXPECT_EQ(r.err, want.second) << args.back();
    EXPECT_EQ(r.out, "");
  }
  // Commands that reach the store need a project.
  RunResult outside = run({"fetch", "hash", server.url("/files/lie")}, {.cwd = scratch()});
  EXPECT_EQ(outside.code(), 1);
  EXPECT_EQ(outside.err, "yot: cannot find project root (no .yot.config or .git)\n");
}

TEST_F(FetchTest, FileForm) {
  // The first entry succeeds only by passing a dead mirror and then following redirects. The
  // second gives the "lie" body its true hash, so here it is a valid download.
  write("deps/deps.fetch",
        "# pinned\n" + entry("zlib", zlib, {unreachable, server.url("/redirect/2/zlib.tar.gz")}) +
            "\n" + entry("lie_ok", other, {server.url("/files/lie")}));
  const std::string lines = "zlib=" + blob_path(zlib) + "\nlie_ok=" + blob_path(other) + "\n";
  // Each case is the arguments and working directory, then the expected stdout. Without a name,
  // all entries print as name=path in file order; with a name, only the bare path prints, and a
  // further word is ignored. With -e the path is quoted, and a single entry keeps its name. Flags
  // may also follow the name.
  const std::pair<std::pair<Strings, std::string>, std::string> cases[] = {
      {{{"fetch", "deps/deps.fetch"}, ""}, lines},
      {{{"fetch", "deps.fetch"}, "deps"}, lines},
      {{{"fetch", "-e", "deps/deps.fetch"}, ""},
       "zlib='" + blob_path(zlib) + "'\nlie_ok='" + blob_path(other) + "'\n"},
      {{{"fetch", "deps/deps.fetch", "zlib", "ignored"}, ""}, blob_path(zlib) + "\n"},
      {{{"fetch", "-f", "deps/deps.fetch", "lie_ok"}, ""}, blob_path(other) + "\n"},
      {{{"fetch", "lie_ok", "-e", "-f", "deps/deps.fetch"}, ""},
       "lie_ok='" + blob_path(other) + "'\n"},
  };
  for (const auto& [in, want] : cases) {
    RunResult r = run(in.first, {.cwd = in.second});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  // The cases above compare only paths, so this confirms that the stored content is the body
  // behind the redirects.
  EXPECT_EQ(read(".yot/store/cas/blob/" + zlib.substr(0, 2) + "/" + zlib), "zlib bytes");
  RunResult missing = run({"fetch", "deps/deps.fetch", "nope"});
  EXPECT_EQ(missing.code(), 1);
  EXPECT_EQ(missing.err, "yot fetch: fetch: no entry named \"nope\"\n");
}

TEST_F(FetchTest, BadFetchFiles) {
  const std::string h = zlib;
  const std::string u = server.url("/files/zlib.tar.gz");
  const std::pair<std::string, std::string> cases[] = {
      {"zlib\t" + h + "\n" + u + "\n",
       "bad.fetch:1: expected '<name> <hash>', got \"zlib\\t" + h + "\""},
      {"# c\n\n1abc " + h + "\n" + u + "\n",
       "bad.fetch:3: invalid name \"1abc\" (must be a valid shell identifier)"},
      {"zlib " + h.substr(1) + "\n" + u + "\n", "bad.fetch:1: hash must be 64 hex chars, got 63"},
      {"zlib " + h.substr(1) + "z\n" + u + "\n",
       "bad.fetch:1: invalid hex in hash: invalid byte: U+007A 'z'"},
      {"zlib " + h + "\n" + u + "\n\nzlib " + h + "\n" + u + "\n",
       "bad.fetch:4: duplicate name \"zlib\""},
      {"zlib " + h + "\n# no URL\n", "bad.fetch: entry \"zlib\" has no URLs"},
      {"zlib " + h + "\n" + std::string(70000, 'x') + "\n", "bad.fetch:2: line too long"},
  };
  for (const auto& [text, want] : cases) {
    write("bad.fetch", text);
    RunResult r = run({"fetch", "bad.fetch"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "yot fetch: " + want + "\n");
  }
  RunResult none = run({"fetch", "none.fetch"});
  EXPECT_EQ(none.err, "yot fetch: open none.fetch: no such file or directory\n");
  // Nothing was downloaded for a file that does not parse.
  EXPECT_EQ(blob_files(), Strings{});
}

TEST_F(FetchTest, UnreachableAndLyingMirrorsLeaveNoBlob) {
  std::string dropped = server.url("/drop/zlib.tar.gz");
  std::string missing = server.url("/files/none");
  // Only the last URL's failure is reported, so the order within a case matters: the wrong body
  // followed by a missing file yields the 404, not the mismatch.
  const std::pair<Strings, std::string> cases[] = {
      {{server.url("/files/lie")},
       server.url("/files/lie") + ": hash mismatch: expected " + zlib + ", got " + other},
      {{server.url("/files/lie"), missing}, "GET " + missing + ": status 404"},
      {{unreachable, dropped}, "GET " + dropped + ": transfer closed"},
      {{"ftp://h/zlib"}, "unsupported URL scheme \"ftp\" in \"ftp://h/zlib\""},
  };
  for (const auto& [urls, want] : cases) {
    write("deps.fetch", entry("zlib", zlib, urls));
    RunResult r = run({"fetch", "deps.fetch"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared. The label is the entry name with the first 12 digits of the
    // expected hash.
    EXPECT_THAT(r.err, ::testing::StartsWith("yot fetch: fetch zlib (" + zlib.substr(0, 12) +
                                             "): all URLs failed; last error: " + want));
  }
  // The liar's bytes are stored under their own hash; nothing else is there,
  // no partial download and no temporary file.
  EXPECT_EQ(blob_files(), Strings{other.substr(0, 2) + "/" + other});
  // A stored blob is used without contacting any mirror.
  write("deps.fetch", entry("o", other, {unreachable}));
  // The entry has a new name and its only URL is dead, so success depends on the blob that the
  // mismatched downloads above left behind. Lookup is by hash, not by name.
  RunResult cached = run({"fetch", "deps.fetch", "o"});
  EXPECT_EQ(cached.code(), 0) << cached.err;
  EXPECT_EQ(cached.out, blob_path(other) + "\n");
}

TEST_F(FetchTest, InlineForm) {
  RunResult r = run({"fetch", zlib, unreachable, server.url("/files/zlib.tar.gz")});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, blob_path(zlib) + "\n");
  std::string upper = other;
  // toupper needs a value that fits an unsigned char, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The server returns the very bytes this hash describes, yet the fetch fails: the hash is
  // compared as typed, and the computed one is lower case. With no entry name inline, the first 12
  // digits appear twice in the message.
  RunResult mismatch = run({"fetch", "-e", upper, server.url("/files/lie")});
  EXPECT_EQ(mismatch.code(), 1);
  EXPECT_EQ(mismatch.err, "yot fetch: fetch " + upper.substr(0, 12) + " (" + upper.substr(0, 12) +
                              "): all URLs failed; last error: " + server.url("/files/lie") +
                              ": hash mismatch: expected " + upper + ", got " + other + "\n");
  // A hash alone is the file form, with a file named like the hash.
  RunResult alone = run({"fetch", zlib});
  EXPECT_EQ(alone.code(), 1);
  EXPECT_EQ(alone.err, "yot fetch: open " + zlib + ": no such file or directory\n");
}

TEST_F(FetchTest, AddAndHash) {
  std::string good = server.url("/files/zlib.tar.gz");
  // The working URL is included, so the failure comes from the missing directory; `add` does not
  // create it.
  RunResult add = run({"fetch", "add", "third_party/deps.fetch", "zlib", unreachable, good});
  EXPECT_EQ(add.code(), 1);  // the directory does not exist yet
  EXPECT_THAT(add.err, HasSubstr("no such file or directory"));
  mkdir("third_party");
  // The last line deliberately lacks a newline. The result checked below has "\n\n" after it: one
  // ends that URL line, the other is the blank line before the new entry.
  write("third_party/deps.fetch", "# pinned\nold " + other + "\n" + good);
  add = run({"fetch", "add", "third_party/deps.fetch", "zlib", unreachable, good});
  EXPECT_EQ(add.code(), 0) << add.err;
  EXPECT_EQ(add.out, "");
  // "from" names the URL that delivered the bytes, while the file records every URL given, the
  // dead one included, in the order typed.
  EXPECT_EQ(add.err, "appended zlib to third_party/deps.fetch\n  hash: " + zlib +
                         "\n  from: " + good + "\n");
  EXPECT_EQ(read("third_party/deps.fetch"), "# pinned\nold " + other + "\n" + good + "\n\n" +
                                                entry("zlib", zlib, {unreachable, good}));
  const std::pair<Strings, std::string> failures[] = {
      {{"9lives", good}, "invalid name \"9lives\" (must be a valid shell identifier)"},
      {{"zlib", good}, "third_party/deps.fetch: entry \"zlib\" already exists"},
      {{"x", unreachable}, "GET " + unreachable + ": "},
  };
  for (const auto& [args, want] : failures) {
    Strings words = {"fetch", "add", "third_party/deps.fetch"};
    words.insert(words.end(), args.begin(), args.end());
    RunResult r = run(words);
    EXPECT_EQ(r.code(), 1);
    EXPECT_THAT(r.err, ::testing::StartsWith("yot fetch add: " + want));
  }
  // The file is unchanged after three failed adds, including the one that failed only at the
  // download.
  EXPECT_EQ(read("third_party/deps.fetch"), "# pinned\nold " + other + "\n" + good + "\n\n" +
                                                entry("zlib", zlib, {unreachable, good}));
  RunResult fetched = run({"fetch", "third_party/deps.fetch", "zlib"});
  EXPECT_EQ(fetched.out, blob_path(zlib) + "\n");

  RunResult hash = run({"fetch", "hash", unreachable, server.url("/files/lie")});
  EXPECT_EQ(hash.code(), 0) << hash.err;
  EXPECT_EQ(hash.out, other + " " + server.url("/files/lie") + "\n");
  // An unsupported scheme does not end the search: the second URL is still tried, and its error is
  // the one shown.
  RunResult failed = run({"fetch", "hash", "ftp://h/x", server.url("/files/none")});
  EXPECT_EQ(failed.code(), 1);
  EXPECT_EQ(failed.err, "yot fetch hash: GET " + server.url("/files/none") + ": status 404\n");
}

TEST_F(FetchTest, GitAndCurlTransports) {
  std::string repo = scratch() + "/repo";
  // The tag v1 stays on the first commit while main moves on to v2, so fetching #v1 must honour
  // the ref rather than take the branch head. The local user settings let git commit without a
  // global identity, and `set -e` turns a failing step into a nonzero status for the assertion
  // below. The archive is written beside the repository, not in it.
  std::string cmd = "set -e; git init -q -b main '" + repo + "'; cd '" + repo +
                    "'; git config user.email t@e; git config user.name t;"
                    " echo v1 > f; git add f; git commit -q -m v1; git tag v1;"
                    " echo v2 > f; git commit -q -am v2;"
                    " git archive --format=tar v1 > ../v1.tar";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // A git fetch is thus expected to store exactly the tar that `git archive` writes for the ref.
  // The hash can be repeated because git takes the archive's file times from the commit.
  std::string v1 = hash_bytes(read_file(scratch() + "/v1.tar").value_or(""));
  std::string url = "git+file://" + repo + "#v1";
  // curl follows redirects only when given -L, so the second entry also proves that options in the
  // URL reach the program.
  write("deps.fetch", entry("src", v1, {url}) + "\n" +
                          entry("z", zlib, {"curl://-L " + server.url("/redirect/1/zlib.tar.gz")}));
  RunResult r = run({"fetch", "deps.fetch"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "src=" + blob_path(v1) + "\nz=" + blob_path(zlib) + "\n");

  RunResult bad_ref = run({"fetch", "hash", "git+file://" + repo + "#nope"});
  // The "git+" prefix is removed before the URL goes to git, and 128 is the status git uses for
  // fatal errors.
  EXPECT_EQ(bad_ref.err, "yot fetch hash: git clone file://" + repo + "#nope: exit status 128\n");
  RunResult no_ref = run({"fetch", "hash", "git+file://" + repo});
  EXPECT_EQ(no_ref.err,
            "yot fetch hash: git URL \"git+file://" + repo + "\": missing #ref fragment\n");
  std::string missing = server.url("/files/none");
  RunResult curl_404 = run({"fetch", "hash", "curl://" + missing});
  // Status 22 is curl's answer to an HTTP error under --fail; without that option a 404 page would
  // count as a successful download.
  EXPECT_EQ(curl_404.err, "yot fetch hash: curl " + missing + ": exit status 22\n");
  RunResult empty = run({"fetch", "hash", "curl://  "});
  EXPECT_EQ(empty.err, "yot fetch hash: curl://: empty arguments\n");
  // The clones lived in the temporary directory and are gone.
  auto left = list_dir_sorted(tmp_dir());
  ASSERT_TRUE(left.has_value());
  for (const std::string& name : *left) EXPECT_FALSE(name.starts_with("yot-git-fetch-")) << name;
}

// A recipe fetching both ways; its .fetch file is one of its inputs.
constexpr std::string_view kFetchRecipe = R"sh(#!/bin/sh
set -e
echo run >> "$YOT_ROOT/runs"
yot fetch deps.fetch zlib > "$YOT_OUT/zlib-path"
yot fetch -e deps.fetch > "$YOT_OUT/all"
cp "$(yot fetch INLINE_HASH INLINE_URL)" "$YOT_OUT/inline"
)sh";

TEST_F(FetchTest, InsideARecipe) {
  write("app/deps.fetch", entry("zlib", zlib, {unreachable, server.url("/files/zlib.tar.gz")}));
  std::string recipe(kFetchRecipe);
  // 11 and 10 are the lengths of the placeholders INLINE_HASH and INLINE_URL, and must change if
  // those are renamed.
  recipe.replace(recipe.find("INLINE_HASH"), 11, other);
  recipe.replace(recipe.find("INLINE_URL"), 10, server.url("/files/lie"));
  write_recipe("app/pkg.do", recipe);
  RunResult r = run({"build", "//app:pkg"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/app/pkg/zlib-path"), blob_path(zlib) + "\n");
  EXPECT_EQ(read(".yot-out/app/pkg/all"), "zlib='" + blob_path(zlib) + "'\n");
  EXPECT_EQ(read(".yot-out/app/pkg/inline"), "other bytes");

  // Unchanged inputs: no run. A changed .fetch file: the recipe runs again.
  ASSERT_EQ(run({"build", "//app:pkg"}).code(), 0);
  // The recipe appends one line to this file per run, so its text counts the runs.
  EXPECT_EQ(read("runs"), "run\n");
  // The pinned hash stays the same and only a comment and the mirror list differ, so the fetched
  // result is identical. The second run therefore shows that the file's own content is tracked.
  write("app/deps.fetch", "# moved\n" + entry("zlib", zlib, {server.url("/files/zlib.tar.gz")}));
  ASSERT_EQ(run({"build", "//app:pkg"}).code(), 0);
  EXPECT_EQ(read("runs"), "run\nrun\n");

  // A failing fetch fails the recipe with the engine's error.
  std::string never = hash_bytes("never served");
  // A hash that has never been stored is needed: with zlib's, the blob from the earlier builds
  // would satisfy the fetch without a download.
  write("app/deps.fetch", entry("zlib", never, {server.url("/files/lie")}));
  RunResult failed = run({"build", "//app:pkg"});
  EXPECT_EQ(failed.code(), 1);
  EXPECT_THAT(failed.err, HasSubstr("yot: fetch zlib (" + never.substr(0, 12) +
                                    "): all URLs failed; last error: " + server.url("/files/lie") +
                                    ": hash mismatch"));
}

// The HTTP client library is loaded only by a download that needs it, and
// never by the recipe side.
constexpr std::string_view kLoaderRecipe = R"sh(#!/bin/sh
set -e
LD_DEBUG=libs yot fetch deps.fetch zlib > "$YOT_OUT/path" 2> "$YOT_OUT/libs"
)sh";

TEST_F(FetchTest, TheHttpClientLoadsOnlyWhenNeeded) {
  write("a.txt", "local");
  RunResult local =
      run({"fetch", "hash", "file://" + real_root() + "/a.txt"}, {.env = {"LD_DEBUG=libs"}});
  ASSERT_EQ(local.code(), 0) << local.err;
  EXPECT_THAT(local.err, Not(HasSubstr("libcurl")));
  RunResult remote = run({"fetch", "hash", server.url("/files/lie")}, {.env = {"LD_DEBUG=libs"}});
  ASSERT_EQ(remote.code(), 0) << remote.err;
  // This is the counterpart that gives the negative checks meaning: it proves that the log is
  // produced and does name the library when it is loaded.
  EXPECT_THAT(remote.err, HasSubstr("libcurl"));

  write("app/deps.fetch", entry("zlib", zlib, {server.url("/files/zlib.tar.gz")}));
  write_recipe("app/loader.do", kLoaderRecipe);
  RunResult r = run({"build", "//app:loader"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/app/loader/path"), blob_path(zlib) + "\n");
  // zlib was not stored earlier in this test, so an HTTP download did take place, yet the process
  // started by the recipe did not load the client.
  EXPECT_THAT(read(".yot-out/app/loader/libs"), Not(HasSubstr("libcurl")));
}

// The recipe side's usage paths: -f without a file is fatal, -h is not.
constexpr std::string_view kMisuseRecipe = R"sh(#!/bin/sh
yot fetch -e -f 2> "$YOT_OUT/f.err"; echo $? > "$YOT_OUT/f.status"
yot fetch 2> "$YOT_OUT/none.err"; echo $? > "$YOT_OUT/none.status"
yot fetch -h 2> "$YOT_OUT/help.err"; echo $? > "$YOT_OUT/help.status"
)sh";

TEST_F(FetchTest, RecipeSideUsage) {
  write_recipe("app/misuse.do", kMisuseRecipe);
  RunResult r = run({"build", "//app:misuse"});
  // The recipe has no `set -e` and ends with an echo, so the build succeeds although two of its
  // fetch calls exit 1; their statuses are read from files.
  ASSERT_EQ(r.code(), 0) << r.err;
  std::string usage = run({"fetch", "-h"}).err;
  // Inside a recipe this error has an additional "yot: " in front, compared with the same mistake
  // in UsageForms. The usage text is identical on both sides.
  EXPECT_EQ(read(".yot-out/app/misuse/f.err"), "yot: yot fetch: -f requires a file argument\n");
  EXPECT_EQ(read(".yot-out/app/misuse/f.status"), "1\n");
  EXPECT_EQ(read(".yot-out/app/misuse/none.err"), usage);
  EXPECT_EQ(read(".yot-out/app/misuse/none.status"), "1\n");
  EXPECT_EQ(read(".yot-out/app/misuse/help.err"), usage);
  EXPECT_EQ(read(".yot-out/app/misuse/help.status"), "0\n");
}

}  // namespace
}  // namespace yot::e2e
