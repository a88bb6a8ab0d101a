#!/usr/bin/env bash
# Checks the layering: a file in src/<layer>/ includes headers of its own
# layer and of the layers that the table in ARCHITECTURE.md says it may use,
# nothing else. Every layer exports the whole of src/ as its include path,
# so an upward include would compile (and, for inline code, even link);
# this check is what keeps the table true. The table is read from
# ARCHITECTURE.md itself, so the document and the check cannot drift apart.
# Prints every violation as file:line and fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The first fenced block of the "## Layers" section, one layer per line:
#   cli       may use every layer below
#   engine    protocol, fetch, archive, ...
#   base      (nothing)
table=$(awk '/^## /{in_section = ($0 == "## Layers")}
             in_section && /^```/{if (in_block) exit; in_block = 1; next}
             in_section && in_block' ARCHITECTURE.md)

declare -A may_use=()
layers=()
while read -r layer uses; do
  [ -n "$layer" ] || continue
  layers+=("$layer")
  may_use[$layer]=$uses
done <<<"$table"
if [ ${#layers[@]} -lt 2 ]; then
  echo "check_layers: no layer table found in ARCHITECTURE.md" >&2
  exit 1
fi
for i in "${!layers[@]}"; do
  layer=${layers[$i]}
  case "${may_use[$layer]}" in
    "may use every layer below") may_use[$layer]="${layers[*]:$((i + 1))}" ;;
    "(nothing)") may_use[$layer]="" ;;
    *) may_use[$layer]=${may_use[$layer]//,/ } ;;
  esac
done

# Every directory below src/ is a layer of the table; every quoted include
# of another layer's header is one that the table allows. Includes without a
# directory name the file's neighbours.
spec=""
for layer in "${layers[@]}"; do spec+="$layer:${may_use[$layer]};"; done
{
  for dir in src/*/; do echo "dir ${dir%/}"; done
  grep -rnE --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
    sed 's/^/inc /'
} | awk -v spec="$spec" '
  BEGIN {
    n = split(spec, entries, ";")
    for (i = 1; i <= n; i++) {
      if (entries[i] == "") continue
      split(entries[i], kv, ":")
      known[kv[1]] = 1
      m = split(kv[2], deps, " ")
      for (j = 1; j <= m; j++) allowed[kv[1], deps[j]] = 1
    }
  }
  $1 == "dir" {
    layer = substr($2, 5)
    if (!(layer in known)) { print $2 ": not a layer of the table in ARCHITECTURE.md"; bad = 1 }
    next
  }
  {
    rest = substr($0, 5)
    split(rest, parts, ":")
    file = parts[1]; line = parts[2]
    split(file, segs, "/"); layer = segs[2]
    if (!(layer in known)) next
    inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    where = file ":" line ": " layer " includes \"" inc "\""
    if (inc ~ /^\.\.\// || inc ~ /\/\.\.\//) {
      print where ": name headers from src/, not relative to the file"; bad = 1; next
    }
    if (index(inc, "/") == 0) next
    used = substr(inc, 1, index(inc, "/") - 1)
    if (!(used in known) || used == layer || ((layer, used) in allowed)) next
    print where ": " layer " may not use " used; bad = 1
  }
  END { exit bad }' >&2
