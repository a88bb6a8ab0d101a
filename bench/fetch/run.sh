#!/usr/bin/env bash
# Download speed of `yot fetch` against `curl -o`: one file from a loopback
# HTTP server, written to the same disk, side by side in one run. yot
# streams the body into the content store while hashing it; curl only
# writes it. Runs alternate between the two so that other load hits both
# alike; the figure is the median of each, wall time and CPU time.
#
# Before every run the previous result is deleted (the blob area for yot,
# the output file for curl), so both always write the whole file.
#
# Usage: bench/fetch/run.sh [BUILD_DIR] [SIZE_MIB] [RUNS]
#   BUILD_DIR  build directory (default: build-bench, a Release build made
#              here when it has no yot yet).
#   SIZE_MIB   size of the file (default 100).
#   RUNS       runs of each (default 7).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_build_yot "${1:-}"
size_mib=${2:-100}
runs=${3:-7}

work=$(mktemp -d "${TMPDIR:-/tmp}/yot-fetch-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/srv" "$work/p"
: >"$work/p/.yot.config"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/srv/data.bin"

# A threaded HTTP/1.1 file server that sends bodies with sendfile, so the
# server is not what limits either client.
cat >"$work/server.py" <<'PY'
import http.server, os, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def copyfile(self, source, outputfile):
        outputfile.flush()
        self.connection.sendfile(source)

os.chdir(sys.argv[1])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2], "w") as f:
    f.write(str(srv.server_address[1]))
srv.serve_forever()
PY
python3 "$work/server.py" "$work/srv" "$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/data.bin"
want=$(b2sum -l 256 "$work/srv/data.bin" | cut -d' ' -f1)

# Prints "wall user+sys" in seconds for one command.
measure() {
  local TIMEFORMAT='%R %U %S'
  local t
  t=$({ time "$@" >/dev/null 2>"$work/err"; } 2>&1) || {
    cat "$work/err" >&2
    exit 1
  }
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$t"
}

run_yot() { (cd "$work/p" && "$yot" fetch hash "$url"); }
run_curl() { curl --fail --silent -o "$work/curl.out" "$url"; }

: >"$work/yot.times"
: >"$work/curl.times"
for i in $(seq "$runs"); do
  for tool in yot curl; do
    # Alternate which goes first.
    if (( i % 2 == 0 )); then tool=$([[ $tool == yot ]] && echo curl || echo yot); fi
    rm -rf "$work/p/.yot/store/cas/blob" "$work/curl.out"
    measure "run_$tool" >>"$work/$tool.times"
  done
done

got=$(cd "$work/p" && "$yot" fetch hash "$url" | cut -d' ' -f1)
[[ $got == "$want" ]] || { echo "hash mismatch: yot $got, b2sum $want" >&2; exit 1; }
cmp -s "$work/curl.out" "$work/srv/data.bin" || { echo "curl output differs" >&2; exit 1; }

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
yw=$(cut -d' ' -f1 "$work/yot.times" | median)
yc=$(cut -d' ' -f2 "$work/yot.times" | median)
cw=$(cut -d' ' -f1 "$work/curl.times" | median)
cc=$(cut -d' ' -f2 "$work/curl.times" | median)
awk -v size="$size_mib" -v runs="$runs" -v yw="$yw" -v yc="$yc" -v cw="$cw" -v cc="$cc" 'BEGIN {
  printf "file: %d MiB over loopback, %d runs each, medians\n", size, runs
  printf "%-16s %8s %8s %8s\n", "", "wall s", "CPU s", "MiB/s"
  printf "%-16s %8.3f %8.3f %8.0f\n", "yot fetch hash", yw, yc, size / yw
  printf "%-16s %8.3f %8.3f %8.0f\n", "curl -o", cw, cc, size / cw
  printf "yot/curl: wall %.2fx, CPU %.2fx\n", yw / cw, yc / cc
}'
