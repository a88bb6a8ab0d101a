#!/usr/bin/env bash
# Tests check_layers.sh on copies of this tree with one include added at a
# time: each case names the file that gets the include and whether the check
# must pass or fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cases=(
  # file                     include line                     expected
  "src/store/cas.cc|#include \"engine/engine.h\"|fail"
  "src/base/path.h|#include \"store/cas.h\"|fail"
  "src/fetch/url.cc|#include \"model/target.h\"|fail"
  "src/model/target.h|#include \"metadata/build_info.h\"|fail"
  "src/protocol/session.cc|#include \"engine/engine.h\"|fail"
  "src/net/http_get.cc|#include \"archive/io.h\"|fail"
  "src/engine/engine.cc|#include \"cli/commands.h\"|fail"
  "src/store/cas.cc|  #  include \"model/target.h\"|fail"
  "src/store/cas.cc|#include \"../engine/engine.h\"|fail"
  "src/engine/engine.cc|#include \"archive/io.h\"|pass"
  "src/engine/engine.cc|#include \"net/http_get.h\"|pass"
  "src/engine/recipe_session.cc|#include \"fetch/url.h\"|pass"
  "src/protocol/session.cc|#include \"fetch/url.h\"|fail"
  "src/metadata/build_info.cc|#include \"model/target.h\"|pass"
  "src/cli/entry.cc|#include \"engine/engine.h\"|pass"
  "src/net/http_get.cc|#include <net/if.h>|pass"
  "src/store/cas.cc|#include \"cas.h\"|pass"
  "src/newlayer/thing.cc|#include \"base/error.h\"|fail"
)

mkdir -p "$work/tree/scripts"
cp "$root/scripts/check_layers.sh" "$work/tree/scripts/"
cp "$root/ARCHITECTURE.md" "$work/tree/"
cp -r "$root/src" "$work/tree/"
if ! bash "$work/tree/scripts/check_layers.sh"; then
  echo "FAIL: the tree as it is must pass" >&2
  exit 1
fi

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"$c"
  target="$work/tree/$file"
  rm -f "$work/saved"
  if [ -f "$target" ]; then cp "$target" "$work/saved"; fi
  mkdir -p "$(dirname "$target")"
  echo "$include" >>"$target"
  if bash "$work/tree/scripts/check_layers.sh" 2>"$work/err"; then got=pass; else got=fail; fi
  if [ -f "$work/saved" ]; then
    cp "$work/saved" "$target"
  else
    rm "$target"
    rmdir --ignore-fail-on-non-empty "$(dirname "$target")"
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $include in $file: want $want, got $got" >&2
    cat "$work/err" >&2
    failed=1
  fi
done
exit $failed
