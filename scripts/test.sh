#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, then
# builds and runs the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the protocol and engine tests under
# ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh"

echo "== build and test"
"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

echo "== build and test with AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DYOT_ASAN=ON -DCMAKE_BUILD_TYPE=Debug
(cd "$root/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")

echo "== build and test the protocol and the engine with ThreadSanitizer"
tsan="$root/build-tsan"
if [ ! -f "$tsan/build.ninja" ]; then
  cmake -S "$root" -B "$tsan" -G Ninja -DYOT_WERROR=ON -DYOT_TSAN=ON
fi
# The engine is exercised through the real program by the end-to-end tests.
mapfile -t e2e < <(sed -n 's/^yot_e2e_test(\([a-z0-9_]*\).*/\1/p' "$root/tests/e2e/CMakeLists.txt")
ninja -C "$tsan" yot protocol_test "${e2e[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$tsan/src/protocol/protocol_test" --gtest_brief=1
for t in "${e2e[@]}"; do
  "$tsan/tests/e2e/$t" --gtest_brief=1
done
