#!/usr/bin/env bash
# The remote cache client moving real outputs through `yot serve` on
# loopback, side by side with curl in one run:
#   - pull: `yot build` of a target whose output is N files of 4 KiB, from
#     the remote alone (local store gone), against one `curl --parallel
#     --parallel-max 24` process fetching the same blob URLs;
#   - push: `yot rcache push` of that target to an empty server, against one
#     `curl --parallel` process uploading the same files;
#   - the peak memory of pulling one 1 GiB output;
#   - `snapshot push` and `snapshot pull` for N requests.
# Runs alternate between yot and curl and the best of RUNS counts. Goals:
# pull and push at most 1.25x curl's time; the 1 GiB pull under 100 MiB.
#
# Usage: bench/remote/transfer.sh [BUILD_DIR] [N] [RUNS]
#   BUILD_DIR  build directory (default: build-bench, a Release build made
#              here when it has no yot yet).
#   N          files in the tree and requests in the snapshot (default 10000).
#   RUNS       runs of each timed step (default 3).
# Needs curl, b2sum, python3 and GNU time; about 4 GiB of temporary space.
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_build_yot "${1:-}"
n=${2:-10000}
runs=${3:-3}
for tool in curl b2sum python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "transfer.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/yot-transfer-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"
mkdir -p "$work/cache"
"$yot" serve -dir "$work/cache" -addr "127.0.0.1:$port" 2>"$work/serve.log" &
server_pid=$!
for _ in $(seq 300); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.05
done

# quiet CMD...: runs CMD; its output is shown only when it fails.
quiet() {
  "$@" >"$work/step.log" 2>&1 || {
    echo "transfer.sh: failed: $*" >&2
    cat "$work/step.log" >&2
    exit 1
  }
}
# timed CMD...: runs CMD quietly and sets `took` to its wall time.
timed() {
  local start end
  start=$(date +%s.%N)
  quiet "$@"
  end=$(date +%s.%N)
  took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf '%-34s %10s %10s %8s %6s\n' "$@"; }

# The project: `tree` writes N files of 4 KiB, `big` one file of 1 GiB,
# `r<i>` one line each and `all` needs every `r<i>` (the snapshot).
proj=$work/proj
mkdir -p "$proj"
cat >"$proj/.yot.config" <<CONF
cache_url $url/
cache_snapshot_key echo bench
CONF
cat >"$proj/tree.do" <<EOF
#!/bin/sh
exec python3 -c '
import os, sys
out = os.environ["YOT_OUT"]
for i in range($n):
    d = os.path.join(out, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%d" % i), "wb") as f:
        f.write(os.urandom(4096))
'
EOF
cat >"$proj/big.do" <<'EOF'
#!/bin/sh
head -c 1073741824 /dev/urandom >"$YOT_OUT/big"
EOF
cat >"$proj/default.do" <<'EOF'
#!/bin/sh
echo "$YOT_TARGET" >"$YOT_OUT/line"
EOF
python3 - "$proj/all.do" "$n" <<'EOF'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("#!/bin/sh\n")
    for start in range(0, n, 500):
        labels = " ".join(":r%d" % i for i in range(start, min(n, start + 500)))
        f.write("yot need " + labels + " >/dev/null\n")
EOF
chmod +x "$proj"/*.do
cd "$proj"
quiet "$yot" build //:tree

forget_local() { rm -rf "$proj/.yot/store" "$proj/.yot/tree-cache" "$proj/.yot-out"; }
empty_server() { find "$work/cache" -mindepth 1 -delete; }

# The blobs of the tree, as curl sees them: one upload list and one
# download list.
: >"$work/put.cfg"
: >"$work/get.cfg"
mkdir -p "$work/got"
while read -r file; do
  h=$(b2sum -l 256 "$file" | cut -d' ' -f1)
  printf 'upload-file = "%s"\nurl = "%s/cas/blob/%s/%s"\n' "$file" "$url" "${h:0:2}" "$h" >>"$work/put.cfg"
  printf 'url = "%s/cas/blob/%s/%s"\noutput = "%s/got/%s"\n' "$url" "${h:0:2}" "$h" "$work" "$h" >>"$work/get.cfg"
done < <(find -L "$proj/.yot-out/tree" -type f)
curl_put() { curl -sf --parallel --parallel-max 24 -K "$work/put.cfg"; }
curl_get() { rm -rf "$work/got"/*; curl -sf --parallel --parallel-max 24 -K "$work/get.cfg"; }

best_push_yot= best_push_curl= best_pull_yot= best_pull_curl=
for _ in $(seq "$runs"); do
  empty_server
  timed "$yot" rcache push //:tree
  best_push_yot=$(min "$best_push_yot" "$took")
  empty_server
  timed curl_put
  best_push_curl=$(min "$best_push_curl" "$took")
done
empty_server
quiet "$yot" rcache push //:tree
for _ in $(seq "$runs"); do
  forget_local
  timed "$yot" build //:tree
  best_pull_yot=$(min "$best_pull_yot" "$took")
  timed curl_get
  best_pull_curl=$(min "$best_pull_curl" "$took")
done
[[ $(find -L "$proj/.yot-out/tree" -type f | wc -l) == "$n" ]] || {
  echo "transfer.sh: the pulled tree is incomplete" >&2
  exit 1
}

row "measurement" "yot" "curl" "ratio" "goal"
row "pull $n x 4 KiB (s)" "$best_pull_yot" "$best_pull_curl" \
  "$(ratio "$best_pull_yot" "$best_pull_curl")" "1.25"
row "push $n x 4 KiB (s)" "$best_push_yot" "$best_push_curl" \
  "$(ratio "$best_push_yot" "$best_push_curl")" "1.25"

# One 1 GiB output: put it on the server, forget it, pull it under GNU
# time. The server gets it as a copy of the store (the layouts are the
# same): an upload of 1 GiB on a loaded machine can outlast the client's
# 30 s limit per request, and this figure is about the pull.
empty_server
quiet "$yot" build //:big
cp -r "$proj/.yot/store/cas" "$proj/.yot/store/trace" "$work/cache/"
forget_local
quiet /usr/bin/time -f '%M %e' -o "$work/big.time" "$yot" build //:big
read -r rss_kib big_s <"$work/big.time"
row "pull 1 GiB: peak RSS (MiB)" "$((rss_kib / 1024))" "" "" "<100"
row "pull 1 GiB: time (s)" "$big_s" "" "" ""
rm -rf "$proj/.yot/store" "$proj/.yot-out"
empty_server

# The snapshot of N requests.
timed "$yot" build //:all
build_s=$took
timed "$yot" snapshot push -r //:all
push_s=$took
rm -rf "$proj/.yot/v" "$proj/.yot/store/snapshot"
timed "$yot" snapshot pull
pull_s=$took
row "build $n requests, clean (s)" "$build_s" "" "" ""
row "snapshot push -r, $n requests (s)" "$push_s" "" "" ""
row "snapshot pull, $n requests (s)" "$pull_s" "" "" ""
