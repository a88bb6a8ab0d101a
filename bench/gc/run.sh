#!/usr/bin/env bash
# Garbage collection of a large store: a generated build directory of
# TREES trees of FILES files (default 1,000 x 100: 100,000 blobs, as many
# tree-cache links, 2,000 traces), the first half of them current. Times
# `yot query store`, a dry run, and `yot gc --max-size 0 --grace 0s`, which
# removes the other half; then the same collection again with nothing left
# to remove.
#
# Usage: bench/gc/run.sh [TREES [FILES]]
# Environment: YOT_BIN (a yot program; default: a Release build in
# build-bench), YOT_BENCH_DIR (default $TMPDIR or /tmp), KEEP=1 keeps the
# project.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
trees=${1:-1000}
files=${2:-100}
if [[ -n ${YOT_BIN:-} ]]; then yot=$(realpath "$YOT_BIN"); else bench_build_yot; fi
work=$(mktemp -d "${YOT_BENCH_DIR:-${TMPDIR:-/tmp}}/yot-gc-bench.XXXXXX")
[[ ${KEEP:-} == 1 ]] || trap 'rm -rf "$work"' EXIT
echo "generating $trees trees x $files files in $work"
python3 "$here/gen_store.py" "$work" "$trees" "$files" $((trees / 2))
cd "$work"
timed() {
  local start=$EPOCHREALTIME
  "$@"
  awk -v s="$start" -v e="$EPOCHREALTIME" -v what="${*:2}" \
    'BEGIN { printf "  %.2fs  yot %s\n", e - s, what }'
}
timed "$yot" query store
timed "$yot" gc --max-size 0 --grace 0s --dry-run
timed "$yot" gc --max-size 0 --grace 0s
timed "$yot" gc --max-size 0 --grace 0s
