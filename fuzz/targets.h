// Entry points for fuzzing the readers of outside input: each takes one
// input of arbitrary bytes and must return without crashing, hanging or
// touching anything outside its own scratch directory, whatever the bytes.
// The fuzzer executables (scripts/fuzz.sh) call one each; the replay test
// feeds every file of fuzz/corpus/<name>/ to the entry of that name, so an
// input that once crashed stays checked in every test run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace yot::fuzz {

using Entry = void (*)(std::string_view data);

struct FuzzTarget {
  std::string_view name;  // also the corpus folder's name
  Entry run;
};

// `.yot.config` files.
void config(std::string_view data);
// Build-info and deep build-info records.
void build_info(std::string_view data);
// Tree manifests of the content store.
void manifest(std::string_view data);
// Compiler depfiles, as text and as a file.
void depfile(std::string_view data);
// `.fetch` files.
void fetch_file(std::string_view data);
// Fetch URLs.
void url(std::string_view data);
// Archives of every format, extracted as `yot unar` does; anything written
// outside the output directory aborts.
void archive(std::string_view data);
// Request lines as a recipe sends them, read by the protocol's line reader
// and dispatched to a recipe session over a scratch project.
void protocol(std::string_view data);

std::span<const FuzzTarget> targets();

}  // namespace yot::fuzz
