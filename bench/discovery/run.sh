#!/usr/bin/env bash
# Discovery and reverse-dependency scans against a plain `find` of the same
# tree. gen.py writes a project of N packages (two directory levels, five
# recipe files and two plain files each), the same tree without targets,
# and the recorded state of N built requests. Each command runs once to
# warm the page cache, then RUNS times; the table shows the median and the
# fastest wall time.
#
#   query targets    `yot query targets` over the whole project (N targets)
#                    against `find` of the .do files (pruning .yot and .git)
#   build //...      `yot build //...` over the tree without targets: the
#                    engine starts, discovers nothing in N packages and stops
#                    ("no targets found"), so this is discovery's whole cost
#                    in a build; `yot test //...` does the same with tests
#   query rdeps      `yot query rdeps //lib:core` over N request directories
#                    (N/2 match) against `find` of the build-info files and
#                    against `grep -rlF` of the label in them (which, like
#                    yot, reads every file)
#
# Usage: bench/discovery/run.sh [BUILD_DIR] [N] [RUNS]
#   BUILD_DIR  build directory (default: build-bench, a Release build made
#              here when it has no yot yet)
#   N          packages and request directories (default 10000)
#   RUNS       timed runs of each command (default 5)
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_build_yot "${1:-}"
n=${2:-10000}
runs=${3:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/yot-discovery.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/discovery/gen.py" "$n" "$work"
targets=$work/targets
empty=$work/empty

# time_runs DIR CMD...: runs CMD in DIR once untimed, then $runs times;
# prints "median min" in seconds. The exit status is not checked here.
time_runs() {
  local dir=$1
  shift
  (cd "$dir" && "$@" >/dev/null 2>&1) || true
  local times=() t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$EPOCHREALTIME
    (cd "$dir" && "$@" >/dev/null 2>&1) || true
    t1=$EPOCHREALTIME
    times+=("$(python3 -c "print($t1 - $t0)")")
  done
  printf '%s\n' "${times[@]}" | python3 -c '
import statistics, sys
v = [float(x) for x in sys.stdin]
print("%.3f %.3f" % (statistics.median(v), min(v)))'
}

# The outputs must be what the table claims before anything is timed.
got=$(cd "$targets" && "$yot" query targets | wc -l)
[[ $got == "$n" ]] || { echo "query targets listed $got targets, want $n" >&2; exit 1; }
got=$(cd "$targets" && "$yot" query rdeps //lib:core | wc -l)
[[ $got == $((n / 2)) ]] || { echo "query rdeps listed $got requests, want $((n / 2))" >&2; exit 1; }
err=$(cd "$empty" && "$yot" build //... 2>&1) && { echo "build //... succeeded" >&2; exit 1; }
[[ $err == "yot: no targets found (wildcard matched nothing)" ]] || { echo "$err" >&2; exit 1; }

prune=(\( -name .yot -o -name .git \) -prune -o -name '*.do' -print)
rows=()
row() {  # row LABEL "median min" "median min" [BASELINE]
  local label=$1 y=($2) f=($3) base=${4:-find}
  rows+=("$(printf '| %s | %s s (min %s) | %s: %s s (min %s) | %.1fx |' "$label" "${y[0]}" "${y[1]}" \
    "$base" "${f[0]}" "${f[1]}" "$(python3 -c "print(${y[0]} / ${f[0]})")")")
}

find_t=$(time_runs "$targets" find . "${prune[@]}")
row "query targets ($n targets)" "$(time_runs "$targets" "$yot" query targets)" "$find_t"
find_e=$(time_runs "$empty" find . "${prune[@]}")
row "build //... (discovery only)" "$(time_runs "$empty" "$yot" build //...)" "$find_e"
row "test //... (discovery only)" "$(time_runs "$empty" "$yot" test //...)" "$find_e"
rdeps=$(time_runs "$targets" "$yot" query rdeps //lib:core)
row "query rdeps ($n requests)" "$rdeps" "$(time_runs "$targets" find .yot/v -name buildinfo)"
row "query rdeps ($n requests)" "$rdeps" \
  "$(time_runs "$targets" grep -rlF --include=buildinfo //lib:core .yot/v)" "grep -rlF"
# What every yot command pays before it looks at anything.
row "query stale //lib:core (start-up)" "$(time_runs "$targets" "$yot" query stale //lib:core)" \
  "$(time_runs "$targets" true)" "true"

echo
echo "N=$n packages, $runs runs each, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| case | yot | baseline | ratio |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
