#!/usr/bin/env bash
# Collection beside builds, for longer than the test suite may take:
# BUILDERS processes (default 20) each edit and build their own target
# (which needs one shared dependency) over and over, their sources cycling
# through three versions, so they commit new trees, restore collected ones
# and reuse kept ones through traces, while `yot gc --max-size 0 --grace
# 0s` runs in a loop. Every build must succeed with the output its source
# asks for, and no out link may dangle. Runs for SECONDS (default 300).
#
# Usage: bench/gc/soak.sh [SECONDS [BUILDERS]]
# Environment: YOT_BIN (default: a Release build in build-bench),
# YOT_BENCH_DIR (default $TMPDIR or /tmp), KEEP=1 keeps the project.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
seconds=${1:-300}
builders=${2:-20}
if [[ -n ${YOT_BIN:-} ]]; then yot=$(realpath "$YOT_BIN"); else bench_build_yot; fi
work=$(mktemp -d "${YOT_BENCH_DIR:-${TMPDIR:-/tmp}}/yot-gc-soak.XXXXXX")
[[ ${KEEP:-} == 1 ]] || trap 'rm -rf "$work"' EXIT
cd "$work"
touch .yot.config
printf 'lib\n' >lib.txt
printf '#!/bin/sh\nset -e\ncp "$(yot src lib.txt)" "$YOT_OUT/lib"\n' >lib.do
cat >default.do <<'DO'
#!/bin/sh
set -e
yot need //:lib
src=$(yot src "$YOT_T_NAME.txt")
cat "$src" "$YOT_ROOT/.yot/v/linux-x64-debug/lib/out/lib" > "$YOT_OUT/t"
DO
chmod +x lib.do default.do
end=$((SECONDS + seconds))

builder() {
  local i=$1 round=0 want
  while ((SECONDS < end)); do
    printf 't%d v%d\n' "$i" $((round % 3)) >"t$i.txt"
    want=$(printf 't%d v%d\nlib' "$i" $((round % 3)))
    if ! "$yot" build "//:t$i" >"log$i" 2>&1; then
      echo "FAIL: build of t$i in round $round:" && cat "log$i" && return 1
    fi
    if [[ $(cat ".yot/v/linux-x64-debug/t$i/out/t") != "$want" ]]; then
      echo "FAIL: wrong output of t$i in round $round" && return 1
    fi
    round=$((round + 1))
  done
  echo "$round" >"rounds$i"
}

collections=0
pids=()
for ((i = 0; i < builders; i++)); do
  builder "$i" &
  pids+=($!)
done
while ((SECONDS < end)); do
  "$yot" gc --max-size 0 --grace 0s >/dev/null
  collections=$((collections + 1))
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
for ((i = 0; i < builders; i++)); do
  link=".yot/v/linux-x64-debug/t$i/out"
  [[ -e $link ]] || { echo "FAIL: dangling out link $link"; failed=1; }
done
builds=$(cat rounds* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
echo "$builds builds by $builders processes and $collections collections in ${seconds}s"
"$yot" query store
exit $failed
