#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds yot, and uses it on the
# example project: build a small C program, run its test, run it.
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
