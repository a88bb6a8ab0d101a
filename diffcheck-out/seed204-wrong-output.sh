#!/usr/bin/env bash
# diffcheck reproduction, seed 204.
# Divergence [wrong-output]
#
# Expected: every build that reports ok leaves outputs equal to those of a
# clean build of the same files (compared at the end, and after each build
# with DIFFCHECK_EACH=1); a failing build fails only where the clean build
# fails too; query stale agrees with the build after it; a second build
# right after an ok build runs no recipe.
# What the checker saw:
#   yot build -F //:d //:u reported ok; .yot-out link of //:u differs from the clean build:
#     out.txt differs:
#       --- clean build
#       +++ this build
#       @@ -1 +1 @@
#       -K=two
#       +K=plain
#   yot: build //:u: forced
#   yot: build //:d: forced
#   FAILED 1/2 targets (79ms)
#     //:d: configuration contexts conflict: //:d and //:d {K=two} share one output
#
# Run: YOT=/path/to/yot seed204.sh
set -u
YOT=${YOT:?set YOT to the yot binary}
work=$(mktemp -d)
trap 'jobs -p | xargs -r kill -9 2>/dev/null; rm -rf "$work"' EXIT
p=$work/p
mkdir -p "$p" "$work/tmp"
ln -s p "$work/link-to-p"
export TMPDIR=$work/tmp YOT_NO_STATUS=1 LC_ALL=C
unset TERM
cd "$p"
# put PATH CONTENT MODE: writes one file of the project.
url=""
put() {
  local c=$2
  [ "$1" = .yot.config ] && c=${c//@CACHE_URL@/$url}
  mkdir -p "$(dirname "$1")"; printf '%s' "$c" > "$1.tmp"; chmod "$3" "$1.tmp"; mv "$1.tmp" "$1"
}
# clean_copy DIR: the project's files without build state.
clean_copy() {
  rm -rf "$1"; mkdir -p "$1"
  tar -C "$p" --exclude=./.yot --exclude=./.yot-out -cf - . | tar -C "$1" -xf -
  sed -i '/^cache_url\|^cache_snapshot_key/d' "$1/.yot.config"
}
# compare TARGETS...: builds them in a clean copy and compares the outputs.
compare() {
  clean_copy "$work/clean"
  (cd "$work/clean" && "$YOT" build "$@" >/dev/null 2>&1)
  local bad=0 t pkg name
  for t in "$@"; do
    pkg=${t#//}; pkg=${pkg%%:*}; name=${t#*:}
    if ! diff -r "$work/clean/.yot/v/linux-x64-debug/$pkg/$name/out" \
        "$p/.yot-out/$pkg/$name" >"$work/diff" 2>&1; then
      echo "DIVERGENCE: $t differs from a clean build:"; cat "$work/diff"; bad=1
    fi
  done
  return $bad
}
step() { echo; echo "### step $*"; }
# pick FRACTION: one of the paths on standard input, in name order.
pick() { LC_ALL=C sort | awk -v f="$1" '{a[NR]=$0} END {if (NR) {i=int(f*NR)+1; if (i>NR) i=NR; print a[i]}}'; }
put .yot.config '' 644
put d.do '#!/bin/sh
v=$(yot config-get K=plain); echo "K=$v" > "$YOT_OUT/out.txt"
' 755
put u.do '#!/bin/sh
d=$(yot need -c K=two :d); cat "$d/out.txt" > "$YOT_OUT/out.txt"
' 755
step 1 build
"$YOT" build -v -F //:d //:u; echo "status $?"
[ -n "${DIFFCHECK_EACH:-}" ] && compare //:d //:u

echo; echo "### comparing with a clean build"
compare //:d //:u && echo "outputs agree"
