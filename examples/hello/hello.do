#!/bin/sh
# Builds hello from hello.c with the configured compiler.
set -e
cc=$(yot config-get CC=cc)
src=$(yot src hello.c)
"$cc" -o "$YOT_OUT/hello" "$src"
