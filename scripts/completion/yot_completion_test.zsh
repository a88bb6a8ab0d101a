#!/usr/bin/env zsh
# Checks that zsh completes yot through the bash completion, loaded with
# zsh's own bashcompinit: commands, query subcommands and the targets of
# the package the shell is in. zsh hands the whole word to the completion
# and keeps the candidates that start with it, so labels come whole.
# Usage: yot_completion_test.zsh <yot program> ($YOT_TEST_BINARY wins when set)
emulate -R zsh
setopt err_exit pipe_fail
here=${0:A:h}
yot=${YOT_TEST_BINARY:-$1}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
ln -s "$yot" "$tmp/bin/yot"
path=("$tmp/bin" $path)
unset YOT_SOCK

autoload -U +X compinit && compinit -u -D
autoload -U +X bashcompinit && bashcompinit
source "$here/yot.bash"

# The candidates for the last word, sorted, one a line, as zsh's bash
# completion asks for them and then keeps those that start with the word.
completions() {
  local -a words=("$@")
  local -x COMP_LINE="$words"
  local -x COMP_POINT=${#COMP_LINE} COMP_CWORD=$(($# - 1))
  local -a COMP_WORDS=("$@") COMPREPLY
  local -a found=(${(f)"$(compgen -F _yot -- "${@[-1]}")"})
  found=(${(M)found:#${(b)@[-1]}*})
  (($#found)) && print -rl -- ${(o)found}
  return 0
}

failures=0
expect() {
  local what=$1 want=$2 got=$3
  if [[ $want != "$got" ]]; then
    print -r "FAIL: $what"
    print -r "  want: ${want//$'\n'/ }"
    print -r "  got:  ${got//$'\n'/ }"
    failures=$((failures + 1))
  fi
}

expect "commands" "$(print -rl ar build fetch gc help query rcache run serve snapshot test unar var version)" \
  "$(completions yot "")"
expect "query subcommands" "$(print -rl config deps info rdeps recipe stale store targets)" \
  "$(completions yot query "")"

mkdir -p "$tmp/p/app"
: >"$tmp/p/.yot.config"
print '#!/bin/sh' >"$tmp/p/app/main.do"
print '#!/bin/sh' >"$tmp/p/app/util.do"
chmod +x "$tmp/p/app/"*.do
cd "$tmp/p/app"
expect "targets of the current package" "$(print -rl //app:main //app:util :main :util)" \
  "$(completions yot build "")"
expect "a label being typed" "//app:main" "$(completions yot build -v //app:m)"
expect "a short label being typed" ":util" "$(completions yot run :u)"

if ((failures > 0)); then
  print "$failures zsh completion check(s) failed"
  exit 1
fi
print "zsh completion: all checks passed"
