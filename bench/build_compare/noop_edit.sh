#!/usr/bin/env bash
# The builds of every day, yot beside ninja: the no-op build and the build
# after one source changed, as the graph grows and on large sources. Each
# case is a project of gen.py (N leaves copying one source each, aggregates
# of 100, one top target), built clean once by each tool, then REPS times,
# interleaved so that other load hits both alike:
#   edit     one source gets a line appended; ninja, then yot, rebuild;
#   no-op    the same build again, nothing to do.
# Printed per case: the medians of wall time, yot/ninja ratios, yot's no-op
# time per target (which should not grow with N), and the clean builds'
# times with yot's peak memory (the largest resident set in the process
# tree, from /usr/bin/time).
#
# Usage: bench/build_compare/noop_edit.sh [CASE...]
#   CASE is N, or N:BYTES for sources padded to BYTES each
#   (default: 200:2097152 1000 10000 50000; 2:1073741824 is the case of a
#   few large outputs: two 1 GiB leaves, a 2 GiB aggregate and top target)
# Environment:
#   BUILD_DIR      yot build directory (default build-bench; a Release build
#                  is configured there when it has none)
#   YOT_BIN        a yot program to measure instead (then nothing is built)
#   REPS           repetitions of edit and no-op per case (default 5)
#   YOT_BENCH_DIR  where the projects are generated (default $TMPDIR or /tmp);
#                  removed at exit unless KEEP=1
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
reps=${REPS:-5}
if [[ $# -eq 0 ]]; then set -- 200:2097152 1000 10000 50000; fi

need_pkgs=()
command -v ninja >/dev/null || need_pkgs+=(ninja-build)
[[ -x /usr/bin/time ]] || need_pkgs+=(time)
if ((${#need_pkgs[@]})); then
  apt-get install -y "${need_pkgs[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need_pkgs[@]}" >/dev/null; }
fi
if [[ -n ${YOT_BIN:-} ]]; then
  yot=$(realpath "$YOT_BIN")
else
  bench_build_yot "${BUILD_DIR:-}"
fi

work=$(mktemp -d "${YOT_BENCH_DIR:-${TMPDIR:-/tmp}}/yot-noop-edit.XXXXXX")
cleanup() {
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
results=$work/results.tsv # case kind tool wall_s peak_kib
: >"$results"

# measure CASE KIND TOOL DIR CMD...: one row; a failing command stops the
# benchmark with the end of its output.
measure() {
  local kase=$1 kind=$2 tool=$3 dir=$4
  shift 4
  local t0 t1 kib
  t0=$EPOCHREALTIME
  if ! (cd "$dir" && /usr/bin/time -f '%M' -o "$work/time.out" "$@" >"$work/last.log" 2>&1); then
    echo "FAILED: $tool $kind ($kase): $*" >&2
    tail -20 "$work/last.log" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  kib=$(tail -1 "$work/time.out")
  printf '%s\t%s\t%s\t%s\t%s\n' "$kase" "$kind" "$tool" \
    "$(echo "${t1/[.,]/.} - ${t0/[.,]/.}" | bc)" "$kib" >>"$results"
}

for kase in "$@"; do
  n=${kase%%:*}
  size=0
  [[ $kase == *:* ]] && size=${kase#*:}
  proj=$work/p$n-$size
  python3 "$here/gen.py" "$n" "$proj" --source-size "$size"
  echo "$kase: clean builds (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  measure "$kase" clean ninja "$proj" ninja -j2
  measure "$kase" clean yot "$proj" "$yot" build //:all
  for ((rep = 1; rep <= reps; rep++)); do
    echo "edited $rep" >>"$proj/src/f$((n / 2)).txt"
    measure "$kase" edit ninja "$proj" ninja -j2
    measure "$kase" edit yot "$proj" "$yot" build //:all
    measure "$kase" noop ninja "$proj" ninja -j2
    measure "$kase" noop yot "$proj" "$yot" build //:all
  done
  cmp -s "$proj/out-ninja/all" "$proj/.yot-out/all/all" ||
    { echo "yot's output differs from ninja's ($kase)" >&2; exit 1; }
  rm -rf "$proj"
done

python3 - "$results" "$reps" <<'PY'
import collections, statistics, sys

rows = collections.defaultdict(list)
order = []
for line in open(sys.argv[1]):
    kase, kind, tool, wall, kib = line.split("\t")
    if kase not in order:
        order.append(kase)
    rows[(kase, kind, tool)].append((float(wall), int(kib)))

def med(kase, kind, tool, i=0):
    return statistics.median(r[i] for r in rows[(kase, kind, tool)])

def label(kase):
    n, _, size = kase.partition(":")
    text = f"{int(n):,}"
    if size:
        text += f" x {int(size) / 1048576:g} MiB"
    return text

print(f"no-op and edit, yot beside ninja -j2 (median of {sys.argv[2]}; wall seconds)")
print(f"{'leaves':>16} | {'no-op ninja':>11} {'yot':>8} {'ratio':>6} {'per target':>10} | "
      f"{'edit ninja':>10} {'yot':>8} {'ratio':>6} | {'clean ninja':>11} {'yot':>8} {'yot peak':>9}")
for kase in order:
    n = int(kase.split(":")[0])
    nn, ny = med(kase, "noop", "ninja"), med(kase, "noop", "yot")
    en, ey = med(kase, "edit", "ninja"), med(kase, "edit", "yot")
    cn, cy = med(kase, "clean", "ninja"), med(kase, "clean", "yot")
    peak = med(kase, "clean", "yot", 1) / 1024
    print(f"{label(kase):>16} | {nn:11.3f} {ny:8.3f} {ny / nn:5.2f}x {ny / n * 1e6:8.1f}us | "
          f"{en:10.3f} {ey:8.3f} {ey / en:5.2f}x | {cn:11.1f} {cy:8.1f} {peak:6.0f} MiB")
PY
