#!/usr/bin/env bash
# `yot serve` against nginx, side by side in one run on loopback: requests
# per second for GET of one 4 KiB blob with keep-alive at 1, 24 and 64
# connections (wrk), and throughput for GET of one 256 MiB blob (curl,
# best of three times RUNS downloads).
# Both servers serve the same directory with their files in the page cache;
# runs alternate between them so that other load on the machine hits both
# alike, and the best run of each counts. Goals: yot serve at least 0.8x
# nginx's requests per second, at least 0.9x its throughput.
#
# With SERVE_AUTH=1 both servers check credentials on uploads (yot serve
# -auth with a token file, nginx auth_basic outside GET and HEAD), the way a
# team runs them: reads must cost the same.
#
# Usage: [SERVE_AUTH=1] bench/remote/serve.sh [BUILD_DIR] [SECONDS] [RUNS]
#   BUILD_DIR  build directory (default: build-bench, a Release build made
#              here when it has no yot yet).
#   SECONDS    length of each wrk run (default 5).
#   RUNS       runs of each measurement per server (default 3).
# Needs wrk, nginx and curl (Debian packages of those names).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_build_yot "${1:-}"
seconds=${2:-5}
runs=${3:-3}
for tool in wrk nginx curl b2sum; do
  command -v "$tool" >/dev/null || { echo "serve.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/yot-serve-bench.XXXXXX")
# nginx workers run as another user when started by root: they must read it.
chmod 755 "$work"
yot_pid=
cleanup() {
  [[ -n $yot_pid ]] && kill "$yot_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# blob FILE: moves FILE to its content-addressed place and prints the path.
blob() {
  local h
  h=$(b2sum -l 256 "$1" | cut -d' ' -f1)
  mkdir -p "$work/data/cas/blob/${h:0:2}"
  mv "$1" "$work/data/cas/blob/${h:0:2}/$h"
  echo "/cas/blob/${h:0:2}/$h"
}
mkdir -p "$work/data" "$work/nginx"
head -c 4096 /dev/urandom >"$work/small"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/big"
small=$(blob "$work/small")
big=$(blob "$work/big")
cat "$work/data$big" >/dev/null  # into the page cache

yot_flags=()
nginx_auth=
if [[ ${SERVE_AUTH:-0} == 1 ]]; then
  echo "bench-token" >"$work/tokens"
  echo "ci:{PLAIN}bench-token" >"$work/htpasswd"
  yot_flags=(-auth "$work/tokens")
  nginx_auth="limit_except GET HEAD { auth_basic yot; auth_basic_user_file $work/htpasswd; }"
fi
yot_port=$(free_port)
"$yot" serve -dir "$work/data" -addr "127.0.0.1:$yot_port" "${yot_flags[@]}" 2>"$work/yot.log" &
yot_pid=$!

# nginx as a plain file server with PUT (the DAV module), tuned the way
# one would for a cache: sendfile, no access log, unlimited keep-alive.
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/data;
    dav_methods PUT;
    create_full_put_path on;
    client_max_body_size 0;
    location / { $nginx_auth }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"

for port in "$yot_port" "$nginx_port"; do
  for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port$small" && break
    sleep 0.05
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port$small" || {
    echo "serve.sh: no server on port $port" >&2
    cat "$work/yot.log" "$work/nginx/error.log" >&2
    exit 1
  }
done

# req_per_s PORT CONNECTIONS: one wrk run against the small blob.
req_per_s() {
  local threads=$(($2 < 2 ? $2 : 2))
  wrk -t"$threads" -c"$2" -d"${seconds}s" "http://127.0.0.1:$1$small" |
    awk '/^Requests\/sec:/ { printf "%.0f", $2 }'
}
# mb_per_s PORT: one download of the big blob, in MB/s.
mb_per_s() {
  curl -sf -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1$big" |
    awk '{ printf "%.0f", $1 / 1e6 }'
}
max() { if (($1 > $2)); then echo "$1"; else echo "$2"; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-28s %12s %12s %8s %6s\n' "measurement" "yot serve" "nginx" "ratio" "goal"
for conns in 1 24 64; do
  best_yot=0 best_nginx=0
  for _ in $(seq "$runs"); do
    best_yot=$(max "$best_yot" "$(req_per_s "$yot_port" "$conns")")
    best_nginx=$(max "$best_nginx" "$(req_per_s "$nginx_port" "$conns")")
  done
  printf '%-28s %12s %12s %8s %6s\n' "GET 4 KiB, $conns conn (req/s)" "$best_yot" "$best_nginx" \
    "$(ratio "$best_yot" "$best_nginx")" "0.8"
done
# One download takes a fraction of a second, so a burst of other load
# moves it a lot: three times as many runs as for the small blob.
best_yot=0 best_nginx=0
for _ in $(seq "$((runs * 3))"); do
  best_yot=$(max "$best_yot" "$(mb_per_s "$yot_port")")
  best_nginx=$(max "$best_nginx" "$(mb_per_s "$nginx_port")")
done
printf '%-28s %12s %12s %8s %6s\n' "GET 256 MiB (MB/s)" "$best_yot" "$best_nginx" \
  "$(ratio "$best_yot" "$best_nginx")" "0.9"
