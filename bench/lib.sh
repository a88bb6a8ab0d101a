# The prologue the benchmark scripts share; sourced, never run.
#
# Sets `root` to the repository. bench_build_yot [BUILD_DIR] sets `build`
# to BUILD_DIR as an absolute path (default: build-bench in the
# repository), configures a Release build there when it has none yet,
# builds the yot program and sets `yot` to it.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bench_build_yot() {
  build=$(realpath -m "${1:-$root/build-bench}")
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYOT_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target yot >/dev/null
  yot=$build/yot
}
