#!/usr/bin/env bash
# Records what a person sees during a clean build of examples/greet in a
# terminal: runs it in a detached tmux window of 100x12 and captures the
# pane (tmux capture-pane) every 0.2 s while it builds, then once at the
# end. Prints the distinct screens in order. Needs tmux.
# Usage: bench/terminal/record_screen.sh [YOT]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
yot=$(realpath "${1:-$root/build/yot}")
command -v tmux >/dev/null || { echo "record_screen: needs tmux (apt-get install tmux)" >&2; exit 1; }
work=$(mktemp -d)
session="yot-record-$$"
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT

cp -r "$root/examples/greet" "$work/greet"
rm -rf "$work/greet/.yot" "$work/greet/.yot-out"
tmux new-session -d -s "$session" -x 100 -y 12 -c "$work/greet" \
  "env -u NO_COLOR -u YOT_NO_STATUS TERM=xterm PS1='$ ' bash --norc --noprofile"
# Type only once the shell shows its prompt, so the screen shows it once.
for _ in $(seq 1 50); do
  tmux capture-pane -p -t "$session" | grep -q '^\$' && break
  sleep 0.1
done
tmux send-keys -t "$session" "$yot build //app:hello; echo done > $work/finished" Enter

last=""
for _ in $(seq 1 600); do
  screen=$(tmux capture-pane -p -t "$session")
  if [ "$screen" != "$last" ]; then
    printf -- '--- screen at %s\n%s\n' "$(date +%T.%N | cut -c1-12)" "$screen"
    last=$screen
  fi
  [ -e "$work/finished" ] && break
  sleep 0.2
done
sleep 0.2
printf -- '--- final screen\n%s\n' "$(tmux capture-pane -p -t "$session")"
