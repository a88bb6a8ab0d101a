#include "fetch/transports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"
#include "fetch/blob_sink.h"
#include "fetch/url.h"
#include "net/http.h"
#include "store/atomic_fs.h"

namespace yot::fetch {
namespace {

// Removes a directory tree at the end of its scope.
struct TempTree {
  std::string path;
  ~TempTree() { (void)remove_all(path); }
};

// Runs a child and stores its standard output while it runs. The blob is
// placed only when the child succeeds, so a program that fails half-way
// leaves nothing behind. `failed` words a failure to start or a failed
// exit; storing and pipe errors come back unchanged.
Result<std::string> store_child_output(const Cas& cas, std::vector<std::string> argv,
                                       const std::function<Error(const Error&)>& failed) {
  TRY_ASSIGN(BlobSink sink, BlobSink::create(cas));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.env = current_environment();
  opts.std_in = StdStream::null();
  opts.std_out = StdStream::fd(write_end.get());
  opts.std_err = StdStream::null();
  auto pid = spawn_process(opts);
  write_end.reset();  // the child holds the only write end now
  if (!pid) return failed(pid.error());

  std::optional<Error> store_error;
  Reader reader = fd_reader(read_end.get(), opts.argv[0] + " output");
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = reader(buf.data(), buf.size());
    if (!n) {
      store_error = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = sink.write(std::string_view(buf.data(), *n)); !w) {
      store_error = w.error();
      break;
    }
  }
  // A child still writing gets a broken pipe and ends; then it is reaped.
  read_end.reset();
  auto status = wait_process(*pid);
  if (store_error) return *store_error;
  if (!status) return failed(status.error());
  if (!status->success()) return failed(Error(status->describe()));
  return sink.commit();
}

Result<void> run_quiet(std::vector<std::string> argv) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.env = current_environment();
  opts.std_in = StdStream::null();
  opts.std_out = StdStream::null();
  opts.std_err = StdStream::null();
  TRY_ASSIGN(pid_t pid, spawn_process(opts));
  TRY_ASSIGN(ExitStatus status, wait_process(pid));
  if (!status.success()) return Error(status.describe());
  return {};
}

Result<std::string> make_temp_dir(std::string_view kind) {
  std::string tmpl = temp_template(kind);
  if (::mkdtemp(tmpl.data()) == nullptr) return os_error("mkdtemp", tmpl, errno);
  return tmpl;
}

// Long options (without "--") that write files (the output, headers,
// traces, cookies, generated code, caches, the error stream) or read
// options from a file. Each also stands for every option it begins
// (--output-dir, --trace-ascii, --remote-name-all).
constexpr std::string_view kRefusedLong[] = {
    "output",  "remote-name", "config",    "dump-header", "trace",   "cookie-jar",
    "libcurl", "stderr",      "etag-save", "hsts",        "alt-svc", "write-out",
};
// Short forms of the above: -o -O -K -D -c -w.
constexpr std::string_view kRefusedShort = "oOKDcw";
// Short options that take a value: the rest of a group after one of them
// is that value, not more options.
constexpr std::string_view kShortWithValue = "AbcCdDeEFHKmoPQrtTuUwxXyYz";
// Options named exactly that begin a refused name without being one.
constexpr std::string_view kAllowedPrefixes[] = {"cookie"};

bool refused_long(std::string_view name) {
  name = cut(name, '=').before;
  // Newer curl reads --expand-<option> as <option> with variables expanded.
  if (name.starts_with("expand-")) name.remove_prefix(7);
  if (name.empty()) return false;
  for (std::string_view exact : kAllowedPrefixes) {
    if (name == exact) return false;
  }
  for (std::string_view refused : kRefusedLong) {
    // curl takes any unambiguous beginning of a name for the name.
    if (name.starts_with(refused) || refused.starts_with(name)) return true;
  }
  return false;
}

bool refused_short_group(std::string_view group) {
  for (char c : group) {
    if (kRefusedShort.find(c) != std::string_view::npos) return true;
    if (kShortWithValue.find(c) != std::string_view::npos) return false;
  }
  return false;
}

}  // namespace

Result<void> check_curl_words(const std::vector<std::string>& words) {
  for (std::string_view w : words) {
    // A value that looks like an option is refused too: telling it apart
    // would take curl's whole option table.
    bool refused = w.starts_with("--") ? refused_long(w.substr(2))
                                       : w.starts_with('-') && refused_short_group(w.substr(1));
    if (refused) {
      return make_error("curl://: refused option {} (it writes files or reads configuration)",
                        quote(w));
    }
  }
  return {};
}

Result<std::string> fetch_url(const Cas& cas, std::string_view url, net::TransferMeter* meter) {
  if (url.starts_with("git+")) return fetch_git(cas, url);
  if (url.starts_with("curl://")) return fetch_curl(cas, url.substr(7));
  auto parsed = parse_url(url);
  if (!parsed) return wrap(parsed.error(), "parse URL {}", quote(url));
  if (parsed->scheme == "file") return fetch_file(cas, parsed->path);
  if (parsed->scheme == "http" || parsed->scheme == "https") {
    return fetch_http(cas, std::string(url), meter);
  }
  return make_error("unsupported URL scheme {} in {}", quote(parsed->scheme), quote(url));
}

Result<std::string> fetch_http(const Cas& cas, const std::string& url, net::TransferMeter* meter) {
  TRY_ASSIGN(BlobSink sink, BlobSink::create(cas));
  std::optional<Error> store_error;
  auto status = net::http_get(
      url,
      [&](std::string_view data) -> Result<void> {
        auto written = sink.write(data);
        if (!written) store_error = written.error();
        return written;
      },
      meter);
  if (store_error) return *store_error;
  if (!status) return wrap(status.error(), "GET {}", url);
  if (*status != 200) return make_error("GET {}: status {}", url, *status);
  return sink.commit();
}

Result<std::string> fetch_file(const Cas& cas, const std::string& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return os_error("open", path, errno);
  return store_stream(cas, fd_reader(in.get(), path));
}

Result<std::string> fetch_git(const Cas& cas, std::string_view url) {
  auto parsed = parse_url(url.substr(4));
  if (!parsed) return wrap(parsed.error(), "parse git URL {}", quote(url));
  if (parsed->fragment.empty()) return make_error("git URL {}: missing #ref fragment", quote(url));
  const std::string& ref = parsed->fragment;
  const std::string& repo = parsed->without_fragment;

  TRY_ASSIGN(std::string dir, make_temp_dir("git-fetch"));
  TempTree cleanup{dir};
  // The URL and the ref come from a .fetch file: "--" keeps the repository
  // from being read as an option, and the ref only ever is the value of
  // --branch, so neither can add options to the clone.
  auto cloned = run_quiet(
      {"git", "clone", "--depth=1", "--branch=" + ref, "--single-branch", "--", repo, dir});
  if (!cloned) return wrap(cloned.error(), "git clone {}#{}", repo, ref);

  return store_child_output(cas, {"git", "-C", dir, "archive", "--format=tar", "HEAD"},
                            [](const Error& e) { return wrap(e, "git archive"); });
}

Result<std::string> fetch_curl(const Cas& cas, std::string_view args) {
  std::vector<std::string> words = split_fields(args);
  if (words.empty()) return Error("curl://: empty arguments", ErrorCode::kInvalid);
  TRY(check_curl_words(words));
  std::vector<std::string> argv = {"curl", "--fail", "--silent"};
  argv.insert(argv.end(), words.begin(), words.end());
  return store_child_output(cas, std::move(argv),
                            [args](const Error& e) { return wrap(e, "curl {}", args); });
}

}  // namespace yot::fetch
