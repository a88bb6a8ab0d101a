# Bash completion for yot: commands, flags, query subcommands, and the
# targets of the package you are in (from `yot query targets`). Source this
# file (from ~/.bashrc to keep it). zsh runs it too, through its
# bashcompinit: keep to what both shells read alike (a substring offset
# written `$COMP_POINT`, since zsh takes `:C...` for a modifier).

_yot_commands="build test run query var fetch ar unar serve snapshot gc rcache help version"
_yot_query_subcommands="targets stale deps rdeps info config recipe store"

# The package of the working directory: its path below the project root
# (the nearest directory with .yot.config or .git), "" at the root.
_yot_package() {
  local dir=$PWD rel=""
  while [ "$dir" != / ]; do
    if [ -e "$dir/.yot.config" ] || [ -e "$dir/.git" ]; then
      printf '%s\n' "$rel"
      return 0
    fi
    rel=${dir##*/}${rel:+/$rel}
    dir=$(dirname "$dir")
  done
  return 1
}

# Target labels for the word being completed: those of the current package
# as ":name" and "//pkg:name", or of the package a "//pkg:" word names.
_yot_targets() {
  local cur=$1 pkg labels
  if [[ $cur == //*:* ]]; then
    pkg=${cur#//}
    pkg=${pkg%%:*}
  else
    pkg=$(_yot_package) || return 0
  fi
  labels=$(command yot query targets "$pkg" 2>/dev/null) || return 0
  local short=""
  if [[ $cur != //* ]]; then
    local label
    for label in $labels; do short+=" :${label#*:}"; done
  fi
  COMPREPLY+=($(compgen -W "$labels $short" -- "$cur"))
}

_yot() {
  # Bash splits words at ":", so a label arrives in pieces: take the whole
  # word from the line, and hand back only what follows its last ":".
  local line=${COMP_LINE:0:$COMP_POINT}
  local cur=${line##*[[:space:]]}
  local cmd=${COMP_WORDS[1]}
  COMPREPLY=()
  _yot_complete "$cur" "$cmd"
  if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
    local i prefix=${cur%:*}:
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
  fi
  return 0
}

_yot_complete() {
  local cur=$1 cmd=$2
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "$_yot_commands" -- "$cur"))
    return
  fi
  case $cmd in
    build | test)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-v -f -F -w -j --force --force-all -h --help" -- "$cur"))
      else
        _yot_targets "$cur"
      fi
      ;;
    run)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-v -f -F --force --force-all -h --help --" -- "$cur"))
      else
        _yot_targets "$cur"
      fi
      ;;
    query)
      if [ "$COMP_CWORD" -eq 2 ]; then
        COMPREPLY=($(compgen -W "$_yot_query_subcommands" -- "$cur"))
      elif [ "${COMP_WORDS[2]}" = targets ]; then
        COMPREPLY=($(compgen -d -- "$cur"))
      elif [ "${COMP_WORDS[2]}" = store ]; then
        COMPREPLY=($(compgen -W "-v" -- "$cur"))
      else
        _yot_targets "$cur"
      fi
      ;;
    var) _yot_targets "$cur" ;;
    snapshot) [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "push pull" -- "$cur")) ;;
    gc) COMPREPLY=($(compgen -W "--max-size --max-age --grace --dry-run -h --help" -- "$cur")) ;;
    rcache)
      if [ "$COMP_CWORD" -eq 2 ]; then
        COMPREPLY=($(compgen -W "push" -- "$cur"))
      elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-r" -- "$cur"))
      else
        _yot_targets "$cur"
      fi
      ;;
    fetch)
      if [ "$COMP_CWORD" -eq 2 ] && [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "add hash" -- "$cur") $(compgen -f -X '!*.fetch' -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    ar | unar) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}

complete -F _yot yot
