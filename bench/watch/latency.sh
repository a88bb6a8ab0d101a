#!/usr/bin/env bash
# Watch-mode latency: how long after the last change of a burst the rebuild
# starts. A background `yot build -w` watches one package whose recipe
# notes the time it starts; each round writes a burst of changes (ten
# writes 5 ms apart, as an editor's save), notes the time of the last one,
# and waits for the recipe. The quiet period alone is 50 ms; the rest is
# noticing the change, clearing caches and starting the recipe.
#
# Usage: bench/watch/latency.sh [BUILD_DIR] [ROUNDS]
#   BUILD_DIR  build directory (default: build-bench, a Release build made
#              here when it has no yot yet).
#   ROUNDS     bursts to measure (default 20).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_build_yot "${1:-}"
rounds=${2:-20}

work=$(mktemp -d "${TMPDIR:-/tmp}/yot-watch.XXXXXX")
pid=
cleanup() {
  [[ -n $pid ]] && kill -TERM -- "-$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/p/w" "$work/stamps"
: >"$work/p/.yot.config"
echo 0 >"$work/p/w/src.txt"
cat >"$work/p/w/out.do" <<EOF
#!/bin/sh
date +%s%N >> "$work/stamps/starts"
cp "\$(yot src src.txt)" "\$YOT_OUT/copy"
EOF
chmod +x "$work/p/w/out.do"

(cd "$work/p" && exec setsid "$yot" build -w //w:out 2>"$work/err") &
pid=$!
starts() { if [[ -f $work/stamps/starts ]]; then wc -l <"$work/stamps/starts"; else echo 0; fi; }
wait_starts() {  # waits until the recipe has started $1 times
  for _ in $(seq 1 2000); do
    (($(starts) >= $1)) && return 0
    sleep 0.005
  done
  echo "no rebuild; stderr:" >&2
  cat "$work/err" >&2
  exit 1
}
wait_starts 1
sleep 0.2

lat=()
for ((r = 1; r <= rounds; r++)); do
  for i in $(seq 1 10); do
    ((i > 1)) && sleep 0.005
    echo "$r $i" >"$work/p/w/src.txt"
    # Taken without starting a process, right after the write.
    last=${EPOCHREALTIME/./}000
  done
  wait_starts $((r + 1))
  started=$(tail -1 "$work/stamps/starts")
  lat+=($(((started - last) / 1000)))
  sleep 0.2
done
printf '%s\n' "${lat[@]}" | python3 -c '
import statistics, sys
v = [int(x) / 1000 for x in sys.stdin]
print(f"rebuild start after the last change: median {statistics.median(v):.1f} ms, "
      f"max {max(v):.1f} ms over {len(v)} bursts (50 ms of it the quiet period)")'
