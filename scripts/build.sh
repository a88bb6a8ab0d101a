#!/usr/bin/env bash
# Configures and builds yot into build/ (or the directory given as $1).
# Further arguments are passed to CMake, up to a "--"; the words after it
# name the targets to build (everything when there are none):
#   scripts/build.sh build -- yot
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  cmake_args+=("$1")
  shift
done
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DYOT_WERROR=ON "${cmake_args[@]}"
fi
ninja -C "$dir" "$@"
