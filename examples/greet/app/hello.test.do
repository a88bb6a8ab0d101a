#!/bin/sh
# `yot test //app:hello` runs this: the program must greet as expected.
set -e
dir=$(yot need :hello)
got=$("$dir/hello" yot)
if [ "$got" != "hello, yot" ]; then
  echo "unexpected output: $got" >&2
  exit 1
fi
echo "hello greets as expected"
