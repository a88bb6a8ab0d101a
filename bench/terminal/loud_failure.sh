#!/usr/bin/env bash
# Peak memory and time of `yot build` when a failing recipe prints a lot:
# the failure report is read from the kept log as a stream, so the peak
# should not grow with the output.
# Usage: bench/terminal/loud_failure.sh [YOT] [MEGABYTES...]   (default 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
yot=$(realpath "${1:-$root/build/yot}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(300)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'output MB | peak RSS of yot (KB) | stderr bytes | wall s\n'
for mb in "${sizes[@]}"; do
  rm -rf "$work/p"
  mkdir -p "$work/p"
  : >"$work/p/.yot.config"
  printf '#!/bin/sh\nyes "a line of output from a loud recipe" | head -c %s\nexit 1\n' \
    "$((mb * 1000 * 1000))" >"$work/p/loud.do"
  chmod +x "$work/p/loud.do"
  (cd "$work/p" && /usr/bin/time -f '%M %e' -o "$work/time" "$yot" build //:loud \
    2>"$work/err" || true)
  read -r rss wall < <(tail -n 1 "$work/time")
  printf '%s | %s | %s | %s\n' "$mb" "$rss" "$(stat -c %s "$work/err")" "$wall"
done
