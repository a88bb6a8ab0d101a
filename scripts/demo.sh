#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds yot and runs it on the
# example project.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build"
yot="$root/build/yot"

cd "$root/examples/hello"
echo "== yot version"
"$yot" version
echo "== yot help (first lines)"
"$yot" help | head -n 20
echo "== yot build //:hello"
if "$yot" build //:hello; then
  echo "outputs are linked under $root/examples/hello/.yot-out"
else
  echo "(building arrives with the build engine)"
fi
