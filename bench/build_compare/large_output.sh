#!/usr/bin/env bash
# What a build costs beyond its recipe when the output is one large file:
# the commit (hashing, storing, placing the output link) against one read
# of that file by `b2sum -l 256`, the floor of a commit that hashes every
# byte once. The recipe only renames a prepared file into its staging
# directory, so a build's time is the engine's and the commit's. After each
# build the stored file is moved back and the store removed, so every run
# commits the same file from the page cache; the runs alternate with b2sum
# and the median of each is printed, in wall-clock seconds and in CPU
# seconds (user + system, the fairer figure on a busy machine), with the
# build's peak memory (largest resident set, /usr/bin/time) and the load
# average at the start and end.
#
# Usage: bench/build_compare/large_output.sh [MIB]   (default 4096)
# Environment:
#   YOT_BIN        the yot program to measure (default: a Release build in
#                  BUILD_DIR, build-bench by default)
#   REPS           runs of each (default 3)
#   YOT_BENCH_DIR  where the project is made (default $TMPDIR or /tmp)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
mib=${1:-4096}
reps=${REPS:-3}
if [[ -n ${YOT_BIN:-} ]]; then
  yot=$(realpath "$YOT_BIN")
else
  bench_build_yot "${BUILD_DIR:-}"
fi

work=$(mktemp -d "${YOT_BENCH_DIR:-${TMPDIR:-/tmp}}/yot-large-output.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
: >.yot.config
head -c $((mib * 1024 * 1024)) /dev/urandom >big.bin
printf '#!/bin/sh\nmv "$YOT_ROOT/big.bin" "$YOT_OUT/big.bin"\n' >big.do
chmod +x big.do
want=$(b2sum -l 256 big.bin | cut -d' ' -f1)

echo "load at start: $(uptime | sed 's/.*load average: //')"
builds=() b2s=() kibs=() build_cpus=() b2_cpus=()
cpu() { awk '{ printf "%.3f", $2 + $3 }' time.out; }
for ((i = 1; i <= reps; i++)); do
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o time.out "$yot" build //:big >build.log 2>&1 ||
    { cat build.log >&2; exit 1; }
  t1=$EPOCHREALTIME
  builds+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  kibs+=("$(awk '{ print $1 }' time.out)")
  build_cpus+=("$(cpu)")
  blob=.yot/store/cas/blob/${want:0:2}/$want
  [[ -f $blob ]] || { echo "no blob $want after the build" >&2; exit 1; }
  mv "$blob" big.bin
  rm -rf .yot .yot-out
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o time.out b2sum -l 256 big.bin >/dev/null
  t1=$EPOCHREALTIME
  b2_cpus+=("$(cpu)")
  b2s+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
b=$(median "${builds[@]}") s=$(median "${b2s[@]}") k=$(median "${kibs[@]}")
bc=$(median "${build_cpus[@]}") sc=$(median "${b2_cpus[@]}")
printf 'one %d MiB output: wall build %.3f s, b2sum %.3f s, ratio %s; cpu build %.3f s, b2sum %.3f s, ratio %s; build peak %d MiB\n' \
  "$mib" "$b" "$s" "$(ratio "$b" "$s")" "$bc" "$sc" "$(ratio "$bc" "$sc")" $((k / 1024))
echo "load at end: $(uptime | sed 's/.*load average: //')"
