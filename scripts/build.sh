#!/usr/bin/env bash
# Configures and builds yot into build/ (or the directory given as $1).
# Extra arguments are passed to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DYOT_WERROR=ON "$@"
fi
ninja -C "$dir"
