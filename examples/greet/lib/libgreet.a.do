#!/bin/sh
# The library: every object of the package in one archive.
set -e
obj=$(yot need :greet.o)
ar rcs "$YOT_OUT/libgreet.a" "$obj/greet.o"
