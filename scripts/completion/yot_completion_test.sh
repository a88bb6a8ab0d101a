#!/usr/bin/env bash
# Checks the bash completion against the program it completes: every
# command and query subcommand of the help banner is offered, and the
# targets of the package the shell is in.
# Usage: yot_completion_test.sh <yot program> ($YOT_TEST_BINARY wins when set)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
yot=${YOT_TEST_BINARY:-$1}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
ln -s "$yot" "$tmp/bin/yot"
export PATH="$tmp/bin:$PATH"
unset YOT_SOCK

# shellcheck source=yot.bash
source "$here/yot.bash"

# The completions of the last word, sorted, one a line, as bash asks for
# them: the line up to the cursor, and its words split at ":" as well.
completions() {
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<<"${COMP_LINE//:/ : }"
  if [[ $COMP_LINE == *" " ]]; then COMP_WORDS+=(""); fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _yot
  if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}

failures=0
expect() {
  local what=$1 want=$2 got=$3
  if [ "$want" != "$got" ]; then
    echo "FAIL: $what"
    echo "  want: $(echo "$want" | tr '\n' ' ')"
    echo "  got:  $(echo "$got" | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
}

# The first word of each row of a section of the help banner.
banner_section() {
  yot help | awk -v title="$1" '$0 == title {on = 1; next} on && NF == 0 {exit} on {print $1}' | sort -u
}

expect "commands" "$( (banner_section commands:; echo help; echo version) | sort -u)" \
  "$(completions yot "")"
expect "query subcommands" "$(banner_section 'query subcommands:')" "$(completions yot query "")"
expect "build flags" "$(printf '%s\n' -F -f -h -j -v -w | sort)" \
  "$(completions yot build - | grep -v -- '^--')"

mkdir -p "$tmp/p/app"
: >"$tmp/p/.yot.config"
printf '#!/bin/sh\n' >"$tmp/p/app/main.do"
printf '#!/bin/sh\n' >"$tmp/p/app/util.do"
chmod +x "$tmp/p/app/"*.do
cd "$tmp/p/app"
expect "targets of the current package" "$(printf '%s\n' //app:main //app:util :main :util | sort)" \
  "$(completions yot build "")"
# Only what follows the last ":" replaces the word's last piece.
expect "a label being typed" "main" "$(completions yot build -v //app:m)"
expect "a short label being typed" "util" "$(completions yot run :u)"

if [ "$failures" -gt 0 ]; then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion: all checks passed"
