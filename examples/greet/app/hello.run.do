#!/bin/sh
# `yot run //app:hello -- NAME` builds the program and runs it on the terminal.
set -e
dir=$(yot need :hello)
exec "$dir/hello" "$@"
