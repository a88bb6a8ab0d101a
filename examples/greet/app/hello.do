#!/bin/sh
# The program: main.o linked with the library. Both are built in parallel.
set -e
cc=$(yot config-get CC=cc)
dirs=$(yot need :main.o //lib:libgreet.a)
main=$(echo "$dirs" | sed -n 1p)
lib=$(echo "$dirs" | sed -n 2p)
"$cc" -o "$YOT_OUT/hello" "$main/main.o" "$lib/libgreet.a"
