#!/usr/bin/env bash
# Whole-process comparison of yot with ninja and make on generated projects
# (gen.py): N leaves copying one source each, aggregates of 100 leaves, one
# top target. For each N, side by side and interleaved, so load on a shared
# machine hits every tool alike:
#   clean    from an empty state (ninja and make -j2, yot with its default
#            job limit, and yot -j2 once more for a like-for-like figure);
#   no-op    the same build again, nothing to do;
#   edit     after one source's content changed (leaf, aggregate, top rebuilt);
#   floor    the yot recipes themselves, run in dependency order with
#            `xargs -P2`, with `yot` on PATH a static stand-in client that
#            does one socket round trip against a stand-in server
#            (standin.c): what any engine running these recipes must spend.
# Each figure is wall time and peak memory (`/usr/bin/time -f '%e %M'`; the
# largest resident set in the process tree), the median over the repetitions;
# CPU time (user + system, the whole tree) is printed as well because it is
# less sensitive to other load. Then the recipe-side start-up: `yot src x`
# against a live engine session versus the stand-in client doing the same
# round trip against the same session, measured by a recipe that runs the
# loop itself (hyperfine when installed, else a shell loop).
#
# Usage: bench/build_compare/run.sh [N...]          (default: 1000 10000)
# Environment:
#   BUILD_DIR      yot build directory (default build-bench; a Release build
#                  is configured there when it has none)
#   REPS           repetitions per N (default 3 for N <= 2000, else 1)
#   STARTUP_RUNS   starts per program in the start-up test (default 2000;
#                  0 skips it)
#   YOT_TIMEOUT    time limit in seconds of each yot build (default 5 times
#                  ninja's clean build plus 60); a build over it is reported
#                  as failed and the run goes on
#   YOT_BENCH_DIR  where the projects are generated (default $TMPDIR or /tmp);
#                  removed at exit unless KEEP=1
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
startup_runs=${STARTUP_RUNS:-2000}
if [[ $# -eq 0 ]]; then set -- 1000 10000; fi

# ---- tools ----
need_pkgs=()
command -v ninja >/dev/null || need_pkgs+=(ninja-build)
command -v make >/dev/null || need_pkgs+=(make)
[[ -x /usr/bin/time ]] || need_pkgs+=(time)
command -v cc >/dev/null || need_pkgs+=(gcc)
if ((${#need_pkgs[@]})); then
  echo "installing ${need_pkgs[*]}" >&2
  apt-get install -y "${need_pkgs[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need_pkgs[@]}" >/dev/null; }
fi
if ! command -v hyperfine >/dev/null && ((startup_runs > 0)); then
  apt-get install -y hyperfine >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 && apt-get install -y hyperfine >/dev/null 2>&1; } ||
    echo "hyperfine unavailable: the start-up test uses a shell loop" >&2
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  echo "warning: $build is not a Release build" >&2
fi
ninja -C "$build" yot >/dev/null
yot=$build/yot

base=${YOT_BENCH_DIR:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$base/yot-build-compare.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The stand-in client, server and launcher: one static program, three names.
mkdir -p "$work/standin"
cc -static -O2 -pthread -o "$work/standin/yot" "$here/standin.c"
ln -f "$work/standin/yot" "$work/standin/standin-server"
ln -f "$work/standin/yot" "$work/standin/floor-exec"
# The same client linked dynamically against glibc, as yot is: separates the
# cost of dynamic loading from the rest in the start-up test.
mkdir -p "$work/standin-dyn"
cc -O2 -pthread -o "$work/standin-dyn/yot" "$here/standin.c"

results=$work/results.tsv # N rep case tool wall_s peak_kib cpu_s
: >"$results"

# measure [-soft] N REP CASE TOOL DIR CMD...: runs CMD in DIR under
# /usr/bin/time and records one row. A failing command stops the benchmark
# with its log; with -soft (the yot builds, which run under a time limit) it
# records a failed row, keeps the log as fail-N-TOOL-CASE.log and returns 1.
measure() {
  local soft=0
  if [[ $1 == -soft ]]; then soft=1; shift; fi
  local n=$1 rep=$2 kase=$3 tool=$4 dir=$5
  shift 5
  local log=$work/last.log tf=$work/time.out t0 t1 wall _e kib usr sys status=0
  # Wall time from the shell's clock (microseconds; the %e of time has only
  # hundredths, too coarse for no-op builds); memory and CPU from time.
  t0=$EPOCHREALTIME
  (cd "$dir" && /usr/bin/time -f '%e %M %U %S' -o "$tf" "$@" >"$log" 2>&1) || status=$?
  if ((status != 0)); then
    local why="exit status $status"
    ((status == 124)) && why="timed out"
    echo "FAILED ($why): $tool $kase (N=$n): $*" >&2
    grep -v '^---- ' "$log" | sort | uniq -c | sort -rn | head -5 >&2
    ((soft)) || exit 1
    cp "$log" "$work/fail-$n-$tool-$kase.log"
    printf '%s\t%s\t%s\t%s\tFAIL\t%s\t0\n' "$n" "$rep" "$kase" "$tool" "$why" >>"$results"
    return 1
  fi
  t1=$EPOCHREALTIME
  wall=$(echo "${t1/[.,]/.} - ${t0/[.,]/.}" | bc)
  read -r _e kib usr sys <"$tf"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$rep" "$kase" "$tool" "$wall" "$kib" \
    "$(echo "$usr + $sys" | bc)" >>"$results"
  printf '  %-6s %-6s %8.3f s %8.1f MiB  cpu %7.2f s\n' "$tool" "$kase" "$wall" \
    "$(echo "scale=1; $kib / 1024" | bc)" "$(echo "$usr + $sys" | bc)" >&2
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

for n in "$@"; do
  reps=${REPS:-$((n <= 2000 ? 3 : 1))}
  proj=$work/n$n
  python3 "$here/gen.py" "$n" "$proj"
  groups=$(sed -n 's/^groups=//p' "$proj/graph.txt")
  echo "N=$n: $groups aggregates, $reps repetition(s), load $(loadavg)" >&2
  echo "$n load_before $(loadavg)" >>"$work/load.txt"

  # The floor's job lists: OUT_DIR STEM NAME PKG RECIPE per line.
  fl=$proj/floor
  mkdir -p "$fl/run"
  for ((i = 0; i < n; i++)); do
    echo "$fl/out/leaf$i leaf$i leaf$i - $proj/default.do"
  done >"$fl/leaves.list"
  for ((j = 0; j < groups; j++)); do
    echo "$fl/out/agg/g$j g$j g$j agg $proj/agg/default.do"
  done >"$fl/aggs.list"
  cat >"$fl/floor.sh" <<EOF
#!/bin/sh
set -e
xargs -P2 -L1 floor-exec <"$fl/leaves.list"
xargs -P2 -L1 floor-exec <"$fl/aggs.list"
floor-exec "$fl/out/all" all all - "$proj/all.do"
EOF
  chmod +x "$fl/floor.sh"
  "$work/standin/standin-server" "$work/standin.sock" "$proj" "$fl/out" &
  server_pid=$!

  edited=$((n / 2))
  for ((rep = 1; rep <= reps; rep++)); do
    echo " repetition $rep (load $(loadavg))" >&2
    rm -rf "$proj/out-ninja" "$proj/.ninja_log" "$proj/.ninja_deps" "$proj/out-make" \
      "$proj/.yot" "$proj/.yot-out" "$fl/out"
    # The floor's output directories exist beforehand (the engine makes them
    # for real builds; that is engine work, not recipe work).
    mkdir -p "$fl/out/agg" "$fl/out/all"
    { seq 0 $((n - 1)) | sed 's/^/leaf/'; seq 0 $((groups - 1)) | sed 's|^|agg/g|'; } |
      (cd "$fl/out" && xargs mkdir -p)
    sync

    measure "$n" "$rep" clean ninja "$proj" ninja -j2
    measure "$n" "$rep" clean make "$proj" make -j2
    # yot runs under a time limit, so that a stuck build is reported rather
    # than waited for: YOT_TIMEOUT seconds, else 5 times ninja's clean build
    # plus a minute.
    limit=${YOT_TIMEOUT:-$(awk -v n="$n" -v r="$rep" \
      '$1 == n && $2 == r && $3 == "clean" && $4 == "ninja" { printf "%d", $5 * 5 + 60 }' "$results")}
    ytimed=(timeout -k 10 "$limit" "$yot")
    yot_ok=1
    measure -soft "$n" "$rep" clean yot "$proj" "${ytimed[@]}" build //:all || yot_ok=0
    rm -rf "$proj/.yot" "$proj/.yot-out"
    sync
    if measure -soft "$n" "$rep" clean yot-j2 "$proj" "${ytimed[@]}" build -j2 //:all; then
      yot_ok=1
    else
      yot_ok=0
    fi
    measure "$n" "$rep" clean floor "$fl/run" env YOT_SOCK="$work/standin.sock" \
      PATH="$work/standin:$PATH" "$fl/floor.sh"
    cmp -s "$fl/out/all/all" "$proj/out-ninja/all" ||
      { echo "the floor's output differs from ninja's (N=$n)" >&2; exit 1; }

    measure "$n" "$rep" noop ninja "$proj" ninja -j2
    measure "$n" "$rep" noop make "$proj" make -j2
    ((yot_ok)) && measure -soft "$n" "$rep" noop yot "$proj" "${ytimed[@]}" build //:all

    printf 'f%d edited %d\n' "$edited" "$rep" >"$proj/src/f$edited.txt"
    measure "$n" "$rep" edit ninja "$proj" ninja -j2
    measure "$n" "$rep" edit make "$proj" make -j2
    ((yot_ok)) && { measure -soft "$n" "$rep" edit yot "$proj" "${ytimed[@]}" build //:all || yot_ok=0; }

    # Every tool built the same bytes.
    cmp -s "$proj/out-ninja/all" "$proj/out-make/all" ||
      { echo "ninja's and make's outputs differ (N=$n)" >&2; exit 1; }
    if ((yot_ok)) && ! cmp -s "$proj/out-ninja/all" "$proj/.yot-out/all/all"; then
      echo "yot's output differs from ninja's (N=$n)" >&2
      exit 1
    fi
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  echo "$n load_after $(loadavg)" >>"$work/load.txt"
  rm -rf "$proj/.yot" "$proj/out-ninja" "$proj/out-make" "$fl/out"
done

# ---- recipe-side start-up against a live session ----
startup_line=
if ((startup_runs > 0)); then
  sp=$work/startup
  mkdir -p "$sp"
  : >"$sp/.yot.config"
  echo x >"$sp/x"
  # Rounds alternate the order of the programs, so a change in the load
  # during the test weighs on all of them alike.
  rounds=4
  per_round=$(((startup_runs + rounds - 1) / rounds))
  cat >"$sp/measure.do" <<EOF
#!/bin/sh
# Runs the measurement inside a live session: every program sends "src x" to
# this recipe's session and prints the reply.
set -e
y=\$(command -v yot)
s=$work/standin/yot
d=$work/standin-dyn/yot
\$y src x >/dev/null
\$s src x >/dev/null
r=0
while [ \$r -lt $rounds ]; do
  if [ \$((r % 2)) -eq 0 ]; then set -- yot "\$y" standin "\$s" standin-dyn "\$d"
  else set -- standin-dyn "\$d" standin "\$s" yot "\$y"; fi
  if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 20 --runs $per_round --export-json "\$YOT_ROOT/round\$r.json" \\
      -n "\$1" "\$2 src x" -n "\$3" "\$4 src x" -n "\$5" "\$6 src x" >>"\$YOT_ROOT/hyperfine.txt" 2>&1
  else
    while [ \$# -gt 0 ]; do
      t0=\$(date +%s%N); i=0
      while [ \$i -lt $per_round ]; do "\$2" src x >/dev/null; i=\$((i + 1)); done
      t1=\$(date +%s%N)
      echo "\$1 \$(((t1 - t0) / $per_round))" >>"\$YOT_ROOT/loop.txt"
      shift 2
    done
  fi
  r=\$((r + 1))
done
echo done >"\$YOT_OUT/done"
EOF
  chmod +x "$sp/measure.do"
  echo "start-up: $((per_round * rounds)) starts each in $rounds rounds, load $(loadavg)" >&2
  (cd "$sp" && "$yot" build //:measure >"$work/last.log" 2>&1) ||
    { tail -20 "$work/last.log" >&2; exit 1; }
  # One line: how, then mean and median milliseconds of yot, the static and
  # the dynamic stand-in (medians over all runs with hyperfine; with the
  # shell loop only means per round exist, and their median is given).
  startup_line=$(python3 - "$sp" <<'PY'
import glob, json, os, statistics, sys
d = sys.argv[1]
names = ("yot", "standin", "standin-dyn")
files = sorted(glob.glob(os.path.join(d, "round*.json")))
if files:
    times = {n: [] for n in names}
    for f in files:
        for x in json.load(open(f))["results"]:
            times[x["command"]] += x["times"]
    how = f"hyperfine, {len(times['yot'])} runs each"
    stats = [(statistics.mean(times[n]) * 1e3, statistics.median(times[n]) * 1e3) for n in names]
else:
    per = {n: [] for n in names}
    for line in open(os.path.join(d, "loop.txt")):
        n, ns = line.split()
        per[n].append(int(ns) / 1e6)
    how = "shell loop, median of the rounds' means"
    stats = [(statistics.mean(per[n]), statistics.median(per[n])) for n in names]
print("\t".join([how] + [f"{v:.3f}" for s in stats for v in s]))
PY
)
fi

# ---- report ----
python3 - "$results" "$work/load.txt" "$startup_line" "$(ulimit -n)" <<'PY'
import collections, statistics, sys

rows = collections.defaultdict(list)
failed = collections.defaultdict(list)
for line in open(sys.argv[1]):
    n, rep, case, tool, wall, kib, cpu = line.rstrip("\n").split("\t")
    if wall == "FAIL":
        failed[(int(n), case, tool)].append(kib)  # the reason
    else:
        rows[(int(n), case, tool)].append((float(wall), int(kib), float(cpu)))
loads = collections.defaultdict(dict)
for line in open(sys.argv[2]):
    n, when, *avg = line.split()
    loads[int(n)][when] = " ".join(avg)

def med(key, i):
    v = [r[i] for r in rows.get(key, [])]
    return statistics.median(v) if v else None

def cell(key):
    w, k, c = med(key, 0), med(key, 1), med(key, 2)
    if w is None:
        return "FAILED: " + ", ".join(sorted(set(failed[key]))) if key in failed else "-"
    note = f" ({len(failed[key])} failed)" if key in failed else ""
    return f"{w:8.3f} s {k / 1024:6.1f} MiB {c:7.2f} s{note}"

def ratio(a, b):
    return f"{a / b:6.2f}x" if a and b else "     -"

print(f"open-file limit (ulimit -n): {sys.argv[4]}")
for n in sorted({k[0] for k in rows}):
    reps = len(rows[(n, "clean", "ninja")])
    print(f"\nN = {n} leaves (median of {reps}; load average before {loads[n].get('load_before')}, "
          f"after {loads[n].get('load_after')})")
    print("wall, peak memory and CPU (user + system) per tool; ratios of wall time")
    print(f"{'case':6} | {'ninja -j2':28} | {'make -j2':28} | {'yot':28} | yot/ninja | yot/make")
    for case in ("clean", "noop", "edit"):
        y, nj, mk = (med((n, case, t), 0) for t in ("yot", "ninja", "make"))
        print(f"{case:6} | {cell((n, case, 'ninja')):28} | {cell((n, case, 'make')):28} | "
              f"{cell((n, case, 'yot')):28} | {ratio(y, nj):>9} | {ratio(y, mk):>8}")
    y = med((n, "clean", "yot"), 0)
    y2 = med((n, "clean", "yot-j2"), 0)
    nj, mk = med((n, "clean", "ninja"), 0), med((n, "clean", "make"), 0)
    f = med((n, "clean", "floor"), 0)
    print(f"clean, yot -j2:         {cell((n, 'clean', 'yot-j2'))}; "
          f"yot -j2/ninja {ratio(y2, nj).strip()}, yot -j2/make {ratio(y2, mk).strip()}")
    print(f"floor (xargs -P2):      {cell((n, 'clean', 'floor'))}; "
          f"yot/floor {ratio(y, f).strip()}, yot -j2/floor {ratio(y2, f).strip()}")

if sys.argv[3]:
    how, ym, ymed, sm, smed, dm, dmed = sys.argv[3].split("\t")
    print(f"\nrecipe-side start-up, `yot src x` against a live session ({how}):")
    print(f"  yot                  mean {ym} ms  median {ymed} ms")
    print(f"  stand-in, static     mean {sm} ms  median {smed} ms  (one round trip)")
    print(f"  stand-in, dynamic    mean {dm} ms  median {dmed} ms  (the same, linked with glibc)")
    print(f"  yot / static stand-in: {float(ymed) / float(smed):.2f}x (median), "
          f"{float(ym) / float(sm):.2f}x (mean)")
    print(f"  yot / dynamic stand-in: {float(ymed) / float(dmed):.2f}x (median), "
          f"{float(ym) / float(dm):.2f}x (mean)")
PY
