#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds yot, and uses it on the
# example project: build a small C program, run its test, run it; then
# share the result between two checkouts through `yot serve`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/deps.sh"
# Only the program: the demo needs none of the tests.
"$root/scripts/build.sh" "$root/build" -- yot
yot="$root/build/yot"
example="$root/examples/greet"

cd "$example"
echo "== yot build -v //app:hello"
"$yot" build -v //app:hello
echo "== yot test //app:hello"
"$yot" test //app:hello
echo "== yot run //app:hello -- demo"
"$yot" run //app:hello -- demo
echo "== yot build -v //app:hello (again: nothing to do)"
"$yot" build -v //app:hello
echo
echo "The program is at $example/.yot-out/app/hello/hello"
echo "(a link into the content-addressed store below $example/.yot)."

# The team scenario: "machine A" builds and pushes its results to a cache
# server; "machine B", a fresh copy at the same path (trace keys hold
# absolute paths), builds from the server without running a recipe.
team=$(mktemp -d "${TMPDIR:-/tmp}/yot-demo-team.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$team"
}
trap cleanup EXIT
port=
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p && break; fi
done
[ -n "$port" ] || { echo "no free loopback port" >&2; exit 1; }
checkout="$team/greet"
fresh_checkout() {
  rm -rf "$checkout"
  cp -r "$example" "$checkout"
  rm -rf "$checkout/.yot" "$checkout/.yot-out"
  printf 'cache_url http://127.0.0.1:%s/\ncache_snapshot_key echo demo\n' "$port" >>"$checkout/.yot.config"
}

echo
echo "== yot serve -addr 127.0.0.1:$port -dir <cache> (in the background)"
mkdir "$team/cache"
"$yot" serve -addr "127.0.0.1:$port" -dir "$team/cache" &
server_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

fresh_checkout
cd "$checkout"
echo "== machine A: yot build //app:hello"
"$yot" build //app:hello
echo "== machine A: yot rcache push -r //app:hello"
"$yot" rcache push -r //app:hello
echo "== machine A: yot snapshot push -r //app:hello"
"$yot" snapshot push -r //app:hello
cp .yot-out/app/hello/hello "$team/hello.a"

cd "$team"
fresh_checkout
cd "$checkout"
echo "== machine B (fresh checkout, empty build directory): yot build -v //app:hello"
"$yot" build -v //app:hello
cmp "$team/hello.a" .yot-out/app/hello/hello
echo "The program restored from the cache server is byte-identical to machine A's."
