#!/bin/sh
# Compiles <name>.c of the target's package into <name>.o. The compiler
# writes a depfile listing every header it read; `yot src-depfile` records
# them, so editing greet.h rebuilds exactly the objects that include it.
set -e
cc=$(yot config-get CC=cc)
cflags=$(yot config-get CFLAGS=)
src=$(yot src "$YOT_T_STEM.c")
# shellcheck disable=SC2086
"$cc" $cflags -I"$YOT_ROOT/lib" -MD -MF "$YOT_TMP/deps.d" -c -o "$YOT_OUT/$YOT_T_STEM.o" "$src"
yot src-depfile "$YOT_TMP/deps.d"
