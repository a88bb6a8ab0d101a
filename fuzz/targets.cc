#include "targets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/unarchive.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "base/walk.h"
#include "engine/input_caches.h"
#include "engine/recipe_session.h"
#include "fetch/entries.h"
#include "fetch/url.h"
#include "metadata/build_info.h"
#include "model/config.h"
#include "protocol/depfile.h"
#include "protocol/line_mux.h"
#include "protocol/line_reader.h"
#include "protocol/session.h"
#include "store/cas.h"

namespace yot::fuzz {
namespace {

// A directory of this process's own for every file a target writes,
// removed when the process ends.
const std::string& scratch() {
  // Never destroyed, so the exit handler still finds it.
  static const std::string* dir = [] {
    auto* tmpl = new std::string(path::join(temp_dir(), "yot-fuzz-XXXXXX"));
    if (::mkdtemp(tmpl->data()) == nullptr) std::abort();
    std::atexit([] { (void)remove_all(scratch()); });
    return tmpl;
  }();
  return *dir;
}

// Writes `data` to a file below the scratch directory and returns its path.
std::string put(std::string_view rel, std::string_view data) {
  std::string p = path::join(scratch(), rel);
  if (!make_dirs(path::dir(p))) std::abort();
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || !write_full(fd.get(), data, p)) std::abort();
  return p;
}

// The engine as a recipe session sees it, confined to a scratch project:
// sources and globs are hashed for real below the project and refused
// elsewhere, and every requested target "builds" at once.
class ScratchHost : public RecipeHost {
 public:
  explicit ScratchHost(std::string root)
      : root_(std::move(root)), store_(path::join(root_, ".yot/build")) {}

  Result<GlobResult> eval_glob(const std::string& pattern) override {
    TRY(check_inside(pattern));
    TRY_ASSIGN(InputCaches::GlobEval g, caches_.eval_glob(pattern));
    return GlobResult{std::move(g.hash), std::move(g.paths)};
  }
  Result<std::string> hash_file(const std::string& p) override {
    TRY(check_inside(p));
    return caches_.hash_file(p);
  }
  Result<BuildResult> request(const Request& req, const std::vector<std::string>&,
                              RequestMode) override {
    BuildResult r;
    r.request = req;
    r.stamp = std::string(64, 'a');
    r.out_dir = path::join(root_, "out");
    return r;
  }
  Result<std::string> resolve_repo(const std::string& name, const std::string&) override {
    return name;
  }
  Result<std::string> target_root(const yot::Target&) override { return root_; }
  const RequestStore& requests() override { return store_; }

 private:
  Result<void> check_inside(const std::string& p) const {
    std::string clean = path::clean(p);
    if (clean.starts_with(root_ + "/")) return {};
    return Error("outside the scratch project: " + p);
  }

  const std::string root_;
  const RequestStore store_;
  InputCaches caches_;
};

// Aborts unless the archive target's directory holds nothing but its
// input and the output directory: an entry written anywhere else escaped.
void expect_only_input_and_output(const std::string& dir) {
  std::vector<std::string> found;
  auto walked = walk_sorted(dir, [&](const WalkEntry& e) -> Result<WalkAction> {
    found.emplace_back(e.rel);
    return e.rel == "out" ? WalkAction::kSkipDir : WalkAction::kContinue;
  });
  if (!walked || found != std::vector<std::string>{"in", "out"}) std::abort();
}

}  // namespace

void config(std::string_view data) { (void)parse_config(put("config/.yot.config", data)); }

void build_info(std::string_view data) {
  (void)read_build_info(data);
  DeepBuildInfo deep;
  (void)read_deep_build_info(data, &deep);
}

void manifest(std::string_view data) {
  std::vector<TreeEntry> entries;
  (void)parse_tree_manifest(data, entries);
}

void depfile(std::string_view data) {
  (void)parse_depfile(data);
  (void)parse_depfile_file(put("depfile/x.d", data));
}

void fetch_file(std::string_view data) { (void)fetch::parse_entries(data, "deps.fetch"); }

void url(std::string_view data) { (void)fetch::parse_url(data); }

void archive(std::string_view data) {
  std::string in = put("archive/in", data);
  std::string dir = path::dir(in);
  std::string out = path::join(dir, "out");
  for (int strip : {0, 1}) {
    (void)archive::unarchive(in, out, strip);
    expect_only_input_and_output(dir);
    (void)remove_all(out);
  }
}

void protocol(std::string_view data) {
  // The lines come from a descriptor, as they do from a socket.
  UniqueFd fd(::memfd_create("yot-fuzz-lines", MFD_CLOEXEC));
  if (!fd.valid() || !write_full(fd.get(), data, "lines") || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    std::abort();
  }
  std::string root = path::join(scratch(), "project");
  put("project/pkg/a.c", "int a;\n");
  yot::Target target{"", "pkg", "name", {}};
  Request req = Request::make(target, Variant::make({"YOT_OS", "YOT_ARCH", "YOT_MODE"}, {}), {});
  auto recipe =
      RecipeSession::create(RecipeSessionOptions{req, {req.key()}, "stamp", {}, Cas("", "")},
                            std::make_shared<ScratchHost>(root));
  auto session = Session::create(req.key(), recipe);
  LineReader reader(fd.get());
  std::string_view line;
  uint64_t arrival = 0;
  while (reader.next(&line) == LineReader::Status::kLine) {
    LineFields f = parse_line(line);
    // Fetches would go to the network or read any file named; depfiles
    // are read wherever the payload points. Both have targets of their own.
    if (f.second == "fetch" || f.second == "fetch-inline" || f.second == "src-depfile") continue;
    (void)session->dispatch(f.first, f.second, f.rest, arrival++);
  }
  recipe->wait_idle();
}

std::span<const FuzzTarget> targets() {
  static const FuzzTarget kTargets[] = {
      {"config", config},   {"build_info", build_info}, {"manifest", manifest},
      {"depfile", depfile}, {"fetch_file", fetch_file}, {"url", url},
      {"archive", archive}, {"protocol", protocol},
  };
  return kTargets;
}

}  // namespace yot::fuzz
