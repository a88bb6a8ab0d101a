#!/usr/bin/env bash
# The long run of the differential checker: random seeded edit/build
# sequences on generated projects, every build compared with a clean build
# of the same files (see scripts/diffcheck/diffcheck.py).
#
#   scripts/diffcheck.sh [minutes] [seed] [diffcheck.py options...]
#
# Runs every operation kind for 30 minutes by default, from seed 1 (a
# different first seed explores other cases). Builds yot into build/ first
# when it is not there, or takes the program from $YOT. Divergences are
# shrunk and written as replay files and shell reproductions to
# diffcheck-out/ (or --out DIR); replay one with
#   scripts/diffcheck/diffcheck.py --yot build/yot --replay FILE
# The exit status is 1 when anything diverged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
seed=${2:-1}
shift $(($# < 2 ? $# : 2))
if [ -z "${YOT:-}" ]; then
  YOT=$root/build/yot
  "$root/scripts/build.sh" "$root/build" -- yot >/dev/null
fi
exec python3 "$root/scripts/diffcheck/diffcheck.py" --yot "$YOT" --minutes "$minutes" \
  --seed "$seed" --quiet "$@"
