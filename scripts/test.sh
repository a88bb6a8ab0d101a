#!/usr/bin/env bash
# The test command: installs what is missing, checks the layering and the
# lock annotations (clang -Wthread-safety, compile only), builds and runs
# every test; then runs them again against the program built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the protocol and
# engine unit tests and every end-to-end suite against the program built
# with ThreadSanitizer.
#
# The sanitizer builds compile only the program and unit tests: the
# end-to-end binaries of the plain build drive a sanitized program through
# YOT_TEST_BINARY. Scale and slow tests (a name ending in "Scale" or
# "Slow", see CONTRIBUTING.md) run in the plain build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
not_scale='(Scale|Slow)(/|$)'

stage() { echo "== $1 (at ${SECONDS}s)"; }

"$root/scripts/deps.sh"

stage "check the layering"
"$root/scripts/check_layers.sh"

stage "check the lock annotations with clang -Wthread-safety"
"$root/scripts/thread_safety.sh" "$root/build-thread-safety"

# Every build here compiles from nothing on a fresh machine: unity builds
# (several sources per compiler run) take about 40% off that. Day-to-day
# build directories keep one compiler run per source, which rebuilds less
# after an edit.
unity=-DCMAKE_UNITY_BUILD=ON

stage "build and test"
"$root/scripts/build.sh" "$root/build" "$unity"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

# configure DIR CMAKE_ARGS...: a sanitizer build directory, once.
configure() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DYOT_WERROR=ON "$@"
  fi
}
# e2e_against DIR: the plain build's end-to-end tests, minus the scale
# tests, against DIR's program.
e2e_against() {
  (cd "$root/build" &&
    YOT_TEST_BINARY="$1/yot" ctest -L e2e -E "$not_scale" --output-on-failure -j "$jobs")
}

stage "build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
asan="$root/build-asan"
configure "$asan" "$unity" -DYOT_ASAN=ON -DCMAKE_BUILD_TYPE=Debug
ninja -C "$asan" yot unit_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
(cd "$asan" && ctest -L unit -E "$not_scale" --output-on-failure -j "$jobs")
e2e_against "$asan"
unset ASAN_OPTIONS UBSAN_OPTIONS

stage "build and test the protocol and the engine with ThreadSanitizer"
tsan="$root/build-tsan"
configure "$tsan" "$unity" -DYOT_TSAN=ON
ninja -C "$tsan" yot protocol_test engine_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd "$tsan" && ctest -L unit -E "$not_scale" --output-on-failure -j "$jobs")
# The engine is exercised through the real program by the end-to-end tests.
e2e_against "$tsan"

stage "done"
