#!/usr/bin/env bash
# Runs the end-to-end suite several times while busy loops keep every CPU
# loaded, and reports each run's time and failures: a test that depends on
# timing rather than on the conditions it waits for shows up here before
# it fails a submission on a busy machine.
#
#   scripts/loaded_e2e.sh [runs] [busy loops] [build directory] [ctest args...]
#
# Defaults: 3 runs, two busy loops per CPU, build/. The build directory
# must hold a built program and end-to-end tests (scripts/build.sh).
# Exits non-zero when any run had a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
loops=${2:-$(($(nproc) * 2))}
dir=${3:-$root/build}
shift 3 || shift $#

busy=()
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then kill "${busy[@]}" 2>/dev/null || true; fi
}
trap stop_load EXIT
for ((i = 0; i < loops; i++)); do
  (while :; do :; done) &
  busy+=($!)
done

echo "loaded_e2e: $runs runs beside $loops busy loops on $(nproc) CPUs" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
failed_runs=0
for ((run = 1; run <= runs; run++)); do
  log="$dir/loaded_e2e.$run.log"
  start=$SECONDS
  if (cd "$dir" && ctest -L e2e -j "$(nproc)" --output-on-failure "$@") >"$log" 2>&1; then
    status="passed"
  else
    status="FAILED"
    failed_runs=$((failed_runs + 1))
  fi
  echo "run $run: $status in $((SECONDS - start))s; $(grep -E 'tests passed|tests failed' "$log" | tail -1)"
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess)' "$log" || true
done
echo "loaded_e2e: $failed_runs of $runs runs had failures (logs: $dir/loaded_e2e.*.log)"
[ "$failed_runs" -eq 0 ]
