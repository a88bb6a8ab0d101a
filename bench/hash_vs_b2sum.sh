#!/usr/bin/env bash
# Hashes one 1 GiB file with the store's hash_file (bench/yot_hash_file) and
# with `b2sum -l 256`, side by side in one run, and checks that both print
# the same digest. The file is hashed once before timing so both read it
# from the page cache; the runs alternate and the best of each is reported,
# in wall-clock seconds and in CPU seconds (user + system), the fairer
# figure on a busy machine.
#
# Usage: bench/hash_vs_b2sum.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  Release build with -DYOT_BENCH=ON (default: build-bench);
#              configured and built here when it has no yot_hash_file yet.
#   RUNS       timed runs of each program (default 5).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-5}
size_mib=1024

command -v b2sum >/dev/null || { echo "b2sum not found" >&2; exit 1; }
if [[ ! -x $build/bench/yot_hash_file ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYOT_BENCH=ON >/dev/null
fi
cmake --build "$build" --target yot_hash_file >/dev/null
tool=$build/bench/yot_hash_file

file=$(mktemp "${TMPDIR:-/tmp}/yot-hash-bench.XXXXXX")
trap 'rm -f "$file"' EXIT
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file"

ours=$("$tool" "$file" | cut -d' ' -f1)
theirs=$(b2sum -l 256 "$file" | cut -d' ' -f1)
if [[ $ours != "$theirs" ]]; then
  echo "digest mismatch: yot_hash_file $ours, b2sum $theirs" >&2
  exit 1
fi

# Prints "<wall> <cpu>" seconds for one run of the command.
measure() {
  local out
  out=$( { /usr/bin/time -f '%e %U %S' "$@" >/dev/null; } 2>&1 )
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$out"
}

best_wall_ours=999 best_cpu_ours=999 best_wall_b2=999 best_cpu_b2=999
for ((i = 1; i <= runs; i++)); do
  read -r w c < <(measure "$tool" "$file")
  best_wall_ours=$(awk -v a="$best_wall_ours" -v b="$w" 'BEGIN { print (b < a ? b : a) }')
  best_cpu_ours=$(awk -v a="$best_cpu_ours" -v b="$c" 'BEGIN { print (b < a ? b : a) }')
  read -r w c < <(measure b2sum -l 256 "$file")
  best_wall_b2=$(awk -v a="$best_wall_b2" -v b="$w" 'BEGIN { print (b < a ? b : a) }')
  best_cpu_b2=$(awk -v a="$best_cpu_b2" -v b="$c" 'BEGIN { print (b < a ? b : a) }')
done

report() {  # name wall cpu
  awk -v n="$1" -v w="$2" -v c="$3" -v mib="$size_mib" 'BEGIN {
    bytes = mib * 1048576
    printf "%-14s wall %6.3f s (%5.2f GB/s)   cpu %6.3f s (%5.2f GB/s)\n", n, w, bytes / w / 1e9, c, bytes / c / 1e9
  }'
}
echo "hashing ${size_mib} MiB, best of $runs runs each, digest $ours"
report "yot_hash_file" "$best_wall_ours" "$best_cpu_ours"
report "b2sum -l 256" "$best_wall_b2" "$best_cpu_b2"
awk -v o="$best_cpu_ours" -v b="$best_cpu_b2" 'BEGIN { printf "yot / b2sum speed (cpu): %.2fx\n", b / o }'
