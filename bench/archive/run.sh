#!/usr/bin/env bash
# Archive benchmark: `yot ar` against GNU tar piped into gzip -6 on the same
# file list of a generated 200 MiB tree of mixed files, then `yot unar`
# against GNU `tar -xf` on the resulting .tar.gz and on .tar.xz and
# .tar.zst archives of the same tree. Runs alternate between the tools so
# that other load on the machine hits both alike; each figure is the median
# of REPS runs (default 3): wall time and CPU time (user + system of the
# whole process tree).
#
# usage: bench/archive/run.sh [BUILD_DIR]   (default build-bench, Release)
# environment: REPS, MIB (tree size, default 200), YOT_BENCH_DIR or TMPDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
reps=${REPS:-3}
mib=${MIB:-200}

for tool in tar gzip xz zstd python3; do
  command -v "$tool" >/dev/null || { echo "archive bench: $tool is missing" >&2; exit 1; }
done
if [ ! -x "$build/yot" ]; then
  [ -f "$build/build.ninja" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYOT_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 yot >/dev/null
fi
yot=$build/yot

work=$(mktemp -d "${YOT_BENCH_DIR:-${TMPDIR:-/tmp}}/yot-archive-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/gen_tree.py" tree "$mib"
(cd tree && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort) > list
files=$(wc -l < list)
bytes=$(du -sb tree | cut -f1)

# time_it NAME CMD...: runs the command and appends "NAME wall cpu" to times.
time_it() {
  local name=$1
  shift
  local t0 t1 c
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o cpu "$@" >/dev/null 2>&1 || echo "archive bench: $name failed" >&2
  c=$(tail -1 cpu)
  t1=$(date +%s.%N)
  echo "$name $(echo "$t1 - $t0" | bc) $c" >> times
}
if ! /usr/bin/time -f '%U' true 2>/dev/null; then
  echo "archive bench: GNU time (/usr/bin/time) is missing" >&2
  exit 1
fi
# The time program reports its child only; each case runs in one shell so
# that a pipeline's processes are all counted.
peer_ar='tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --no-recursion -C tree -cf - -T list | gzip -n -6 > gnu.tar.gz'
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: > times
for _ in $(seq "$reps"); do
  time_it "ar:yot" "$yot" ar -o ../yot.tar.gz -T list -C tree
  time_it "ar:peer" sh -c "$peer_ar"
done
tar -C tree -cf - --no-recursion -T list | xz -1 -T2 > t.tar.xz
tar -C tree -cf - --no-recursion -T list | zstd -q -3 -T2 > t.tar.zst
for archive in yot.tar.gz t.tar.xz t.tar.zst; do
  for _ in $(seq "$reps"); do
    rm -rf out && mkdir out
    time_it "unar:$archive:yot" "$yot" unar "$archive" out
    rm -rf out && mkdir out
    time_it "unar:$archive:peer" tar -xf "$archive" -C out
  done
done
diff -r tree out >/dev/null || { echo "archive bench: extracted tree differs" >&2; exit 1; }
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
fig() {  # fig NAME FIELD
  awk -v n="$1" -v f="$2" '$1==n {print $f + (f==3 ? $4 : 0)}' times | median
}
printf 'tree: %d entries, %d MiB; yot.tar.gz %d MiB, gnu.tar.gz %d MiB; %d runs each\n' \
  "$files" $((bytes >> 20)) $(($(stat -c%s yot.tar.gz) >> 20)) $(($(stat -c%s gnu.tar.gz) >> 20)) "$reps"
printf 'load average before: %s, after: %s\n\n' "$load_before" "$load_after"
printf '| %-22s | %-18s | %-18s | %-13s |\n' case "yot wall / CPU" "peer wall / CPU" "yot/peer wall"
printf '|%s|%s|%s|%s|\n' "------------------------" "--------------------" "--------------------" "---------------"
row() {  # row LABEL KEY
  local yw yc pw pc
  yw=$(fig "$2:yot" 2); yc=$(fig "$2:yot" 3); pw=$(fig "$2:peer" 2); pc=$(fig "$2:peer" 3)
  printf '| %-22s | %6.2f s / %5.2f s | %6.2f s / %5.2f s | %12.2fx |\n' "$1" "$yw" "$yc" "$pw" "$pc" \
    "$(echo "$yw / $pw" | bc -l)"
}
row "ar (peer: tar, gzip)" ar
row "unar .tar.gz" unar:yot.tar.gz
row "unar .tar.xz" unar:t.tar.xz
row "unar .tar.zst" unar:t.tar.zst
