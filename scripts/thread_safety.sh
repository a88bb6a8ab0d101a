#!/usr/bin/env bash
# Checks the lock annotations (base/mutex.h): compiles the program and the
# unit tests with clang's -Wthread-safety under -Werror, syntax only, in a
# build directory of its own (build-thread-safety/ or $1). Nothing is
# linked or generated as code, and the sources are taken in CMake's unity
# batches, so the check costs one front-end pass per batch.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-thread-safety}

# shellcheck source=find_clang.sh
source "$root/scripts/find_clang.sh"
find_clang thread_safety.sh "clang-19"

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DYOT_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_C_COMPILER="${cxx/++/}" -DCMAKE_CXX_COMPILER="$cxx" \
    >/dev/null
fi
# The one generated header (the build version) that sources include.
ninja -C "$dir" yot_version_header >/dev/null

# Every source of src/ (program and unit tests, in their unity batches)
# as its compile command, turned into a syntax-only run. The added flags
# go last, after the project's warnings:
# -Wno-deprecated-declarations: the standard library of GCC 12 calls its
# own deprecated get_temporary_buffer inside std::stable_sort, which this
# clang reports at every sort of ours.
# -Wno-shadow: a unity batch puts one file's namespace-scope names beside
# another file's locals; the GCC builds check shadowing file by file.
python3 - "$dir/compile_commands.json" "$dir/src/" "$root/src/" >"$dir/syntax_commands" <<'PY'
import json, shlex, sys
commands, prefixes = sys.argv[1], tuple(sys.argv[2:])
for entry in json.load(open(commands)):
    if not entry["file"].startswith(prefixes):
        continue
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if a in ("-c", "-MD"):
            continue
        out.append(a)
    out += ["-Wthread-safety", "-Wno-deprecated-declarations", "-Wno-shadow", "-fsyntax-only"]
    print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(out))
PY
count=$(wc -l <"$dir/syntax_commands")
tr '\n' '\0' <"$dir/syntax_commands" | xargs -0 -P "$(nproc)" -n 1 bash -c

# The check itself: a write to a guarded member without its lock must be
# rejected, or the annotations have become empty under clang and every
# batch above passed for nothing.
if echo '#include "base/mutex.h"
struct Counter {
  yot::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  void bump() { ++n; }
};' | "$cxx" -std=c++23 -I"$root/src" -x c++ -fsyntax-only -Wthread-safety -Werror - 2>/dev/null; then
  echo "thread_safety.sh: an unguarded write passed the check; the annotations are not active" >&2
  exit 1
fi
echo "thread_safety.sh: $count unity batches clean"
