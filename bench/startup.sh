#!/usr/bin/env bash
# Start-up cost of the `yot` program against a static hello-world built with
# `gcc -static -O2`. Every recipe callback starts the program again, so this
# is the floor under every recipe-side command. Runs `yot version` (no
# project, no engine) and the hello-world alternately with hyperfine when it
# is installed, else as shell loops of RUNS starts each, and prints the mean
# time per start and the ratio. The same hello-world linked dynamically
# against glibc is measured too: `yot` links glibc dynamically by design, so
# that is its floor.
#
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  build directory (default: build-bench, a Release build made
#              here when it has no yot yet).
#   RUNS       starts per program (default 1000).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_build_yot "${1:-}"
runs=${2:-1000}

work=$(mktemp -d "${TMPDIR:-/tmp}/yot-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/hello.c" <<'C'
#include <stdio.h>
int main(void) { puts("hello"); return 0; }
C
gcc -static -O2 -o "$work/hello" "$work/hello.c"
gcc -O2 -o "$work/hello-dyn" "$work/hello.c"

echo "yot:   $("$yot" version)  ($(ldd "$yot" 2>/dev/null | grep -c '=>') shared objects besides the loader)"
echo "hello: static, $(stat -c %s "$work/hello") bytes; yot $(stat -c %s "$yot") bytes"

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 50 --runs "$runs" --export-json "$work/result.json" \
    -n "yot version" "$yot version" -n "static hello" "$work/hello" \
    -n "dynamic hello" "$work/hello-dyn" >&2
  python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
y, h = r["yot version"], r["static hello"]
for name in ("yot version", "static hello", "dynamic hello"):
    x = r[name]
    print(f"{name + ':':15} mean {x['mean']*1e3:.3f} ms  median {x['median']*1e3:.3f} ms")
print(f"yot / static hello: {y['mean']/h['mean']:.2f}x (mean), {y['median']/h['median']:.2f}x (median)")
PY
else
  per_start() {  # mean milliseconds per start of "$@" over $runs starts
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s%N)
    echo "scale=3; ($end - $start) / $runs / 1000000" | bc
  }
  "$yot" version >/dev/null
  y=$(per_start "$yot" version)
  h=$(per_start "$work/hello")
  d=$(per_start "$work/hello-dyn")
  echo "yot version:   $y ms per start (shell loop of $runs)"
  echo "static hello:  $h ms per start"
  echo "dynamic hello: $d ms per start"
  echo "yot / static hello: $(echo "scale=2; $y / $h" | bc)x"
fi
