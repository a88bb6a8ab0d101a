#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own, and runs
# each for a while. Not part of the test command: the checked-in corpus is
# replayed there by an ordinary unit test (fuzz_replay_test) instead.
#
#   scripts/fuzz.sh [seconds per target] [target...]
#
# Each target starts from fuzz/corpus/<name>/ and grows a working corpus in
# build-fuzz/corpus/<name>/; crashing inputs land in build-fuzz/crashes/.
# An input worth keeping (every crash, once fixed) is copied into
# fuzz/corpus/<name>/, where the replay test picks it up.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(config build_info manifest depfile fetch_file url archive protocol)
fi
dir="$root/build-fuzz"

# shellcheck source=find_clang.sh
source "$root/scripts/find_clang.sh"
find_clang fuzz.sh "clang-19 libclang-rt-19-dev"

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="${cxx/++/}" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
    -DYOT_ASAN=ON -DYOT_FUZZ=ON -DYOT_TESTS=OFF
fi
ninja -C "$dir" -j "${YOT_FUZZ_JOBS:-2}" fuzzers

# Scratch files of the targets stay inside the build directory.
export TMPDIR="$dir/tmp"
mkdir -p "$TMPDIR" "$dir/crashes"
for t in "${targets[@]}"; do
  work="$dir/corpus/$t"
  mkdir -p "$work"
  echo "== $t (${seconds}s)"
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 \
    -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$dir/crashes/$t-" \
    "$work" "$root/fuzz/corpus/$t" 2>&1 | tail -n 4 || true
done
ls -l "$dir/crashes"
