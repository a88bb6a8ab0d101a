"""Turns a case into a standalone bash script: it creates the project in a
temporary directory, plays the operations with $YOT, and at the end builds
the same targets in a clean copy and compares the outputs.

The script repeats the checker's own extra steps (the `query stale` before
a build, the second build after an ok one) so that what it prints is what
the checker saw; its header says what to look for.
"""

from __future__ import annotations

import shlex

import targets

HEADER = r"""#!/usr/bin/env bash
# diffcheck reproduction, seed {seed}.
# {summary}
#
# Expected: every build that reports ok leaves outputs equal to those of a
# clean build of the same files (compared at the end, and after each build
# with DIFFCHECK_EACH=1); a failing build fails only where the clean build
# fails too; query stale agrees with the build after it; a second build
# right after an ok build runs no recipe.
# What the checker saw:
{found}
#
# Run: YOT=/path/to/yot {name}
set -u
YOT=${{YOT:?set YOT to the yot binary}}
work=$(mktemp -d)
trap 'jobs -p | xargs -r kill -9 2>/dev/null; rm -rf "$work"' EXIT
p=$work/p
mkdir -p "$p" "$work/tmp"
ln -s p "$work/link-to-p"
export TMPDIR=$work/tmp YOT_NO_STATUS=1 LC_ALL=C
unset TERM
cd "$p"
# put PATH CONTENT MODE: writes one file of the project.
url=""
put() {{
  local c=$2
  [ "$1" = .yot.config ] && c=${{c//@CACHE_URL@/$url}}
  mkdir -p "$(dirname "$1")"; printf '%s' "$c" > "$1.tmp"; chmod "$3" "$1.tmp"; mv "$1.tmp" "$1"
}}
# clean_copy DIR: the project's files without build state.
clean_copy() {{
  rm -rf "$1"; mkdir -p "$1"
  tar -C "$p" --exclude=./.yot --exclude=./.yot-out -cf - . | tar -C "$1" -xf -
  sed -i '/^cache_url\|^cache_snapshot_key/d' "$1/.yot.config"
}}
# compare TARGETS...: builds them in a clean copy and compares the outputs.
compare() {{
  clean_copy "$work/clean"
  (cd "$work/clean" && "$YOT" build "$@" >/dev/null 2>&1)
  local bad=0 t pkg name
  for t in "$@"; do
    pkg=${{t#//}}; pkg=${{pkg%%:*}}; name=${{t#*:}}
    if ! diff -r "$work/clean/.yot/v/linux-x64-debug/$pkg/$name/out" \
        "$p/.yot-out/$pkg/$name" >"$work/diff" 2>&1; then
      echo "DIVERGENCE: $t differs from a clean build:"; cat "$work/diff"; bad=1
    fi
  done
  return $bad
}}
step() {{ echo; echo "### step $*"; }}
# pick FRACTION: one of the paths on standard input, in name order.
pick() {{ LC_ALL=C sort | awk -v f="$1" '{{a[NR]=$0}} END {{if (NR) {{i=int(f*NR)+1; if (i>NR) i=NR; print a[i]}}}}'; }}
"""


def q(s: str) -> str:
    return shlex.quote(s)


def build_line(words: list[str]) -> str:
    return '"$YOT" build -v ' + " ".join(q(w) for w in words)


def script(case: dict, div) -> str:
    files = {p: dict(f) for p, f in case["files"].items()}
    name = f"seed{case['seed']}.sh"
    summary = f"Divergence [{div.kind}]" if div else "Replay"
    found = "\n".join("#   " + ln for ln in (div.message if div else "(not recorded)").splitlines()[:60])
    out = [HEADER.format(seed=case["seed"], summary=summary, found=found, name=name)]
    needs_server = any(op["op"] == "rcache" for op in case["ops"]) or "rcache" in case.get("kinds", [])
    if needs_server:
        out.append(r"""port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/remote"
setsid "$YOT" serve -addr 127.0.0.1:$port -dir "$work/remote" 2>/dev/null &
for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
url=http://127.0.0.1:$port
""")
    for path, f in sorted(files.items()):
        out.append(write(path, f))
    last_targets: list[str] = []
    for i, op in enumerate(case["ops"]):
        k = op["op"]
        out.append(f"step {i + 1} {q(k)}\n")
        if k in ("write", "rm", "touch", "link"):
            out.append(file_op(files, op))
        elif k == "build":
            flags = op.get("flags", [])
            last_targets = targets.expand(files, op["targets"])
            env = "".join(f"{k}={q(v)} " for k, v in sorted(op.get("env", {}).items()))
            if op.get("stale") and "-f" not in flags and "-F" not in flags:
                for t in targets.closure(files, targets.expand(files, op["targets"])):
                    query = f'{env}"$YOT" query stale {q(t)}'
                    if op.get("via_link"):
                        query = f'cd "$work/link-to-p" && {query}'
                    out.append(f'echo "query stale {t}: $({query})"\n')
            build = env + build_line(flags + op["targets"])
            if op.get("via_link"):
                build = f'(cd "$work/link-to-p" && {build})'
            out.append(build + '; echo "status $?"\n')
            out.append('[ -n "${DIFFCHECK_EACH:-}" ] && ' + env + 'compare ' +
                       " ".join(q(t) for t in targets.expand(files, op["targets"])) + "\n")
            if op.get("noop"):
                jobs = [f for f in flags if f.startswith("-j")]
                out.append('echo "--- second build (should run no recipe):"\n')
                out.append(env + build_line(jobs + op["targets"]) + '; echo "status $?"\n')
        elif k == "kill":
            out.append("setsid " + build_line(op.get("flags", []) + op["targets"])[0:] +
                       f" >/dev/null 2>&1 &\nsleep {op['delay']}; kill -9 -- -$! 2>/dev/null; wait\n")
        elif k == "damage":
            out.append(damage(op))
        elif k == "race":
            out.append(build_line(op["flags"] + op["targets"]) + ' > "$work/race" 2>&1 &\n' +
                       f"sleep {op['delay']}\n" + file_op(files, op["edit"]) +
                       'wait; cat "$work/race"\n')
        elif k == "concurrent":
            for n, b in enumerate(op["builds"]):
                out.append(build_line(b["flags"] + b["targets"]) + f' > "$work/c{n}" 2>&1 &\n')
            out.append('wait; cat "$work/c0" "$work/c1"\n')
            last_targets = targets.expand(files, op["builds"][0]["targets"])
        elif k == "snapshot":
            out.append('"$YOT" snapshot push -r ' + " ".join(q(t) for t in op["targets"]) + "\n")
            for e in op["edits"]:
                out.append(file_op(files, e))
            if op["mode"] == "fresh":
                out.append('clean_copy "$p.new"; mkdir -p "$p.new/.yot"; '
                           'cp -a "$p/.yot/store" "$p.new/.yot/"; '
                           'cp "$p/.yot.config" "$p.new/"; rm -rf "$p"; mv "$p.new" "$p"; cd "$p"\n')
            else:
                out.append('rm -rf .yot/v\n')
            if op["mode"] == "pull":
                out.append('"$YOT" snapshot pull\n')
            out.append(build_line(op["rebuild"]) + '; echo "status $?"\n')
            out.append(build_line(op["rebuild"]) + '; echo "status $? (second build)"\n')
            out.append('rm -rf .yot/store/snapshot "$work/remote/snapshot"\n')
            last_targets = targets.expand(files, op["rebuild"])
        elif k == "rcache":
            t = " ".join(q(t) for t in op["targets"])
            out.append(f'"$YOT" rcache push -r {t}\n"$YOT" snapshot push -r {t}\n')
            for e in op["edits"]:
                out.append(file_op(files, e))
            out.append('clean_copy "$p.new"; cp "$p/.yot.config" "$p.new/"; rm -rf "$p"; '
                       'mv "$p.new" "$p"; cd "$p"\n')
            out.append(build_line(op["rebuild"]) + '; echo "status $?"\n')
            out.append(build_line(op["rebuild"]) + '; echo "status $? (second build)"\n')
            out.append('rm -rf .yot/store/snapshot "$work/remote/snapshot"\n')
            last_targets = targets.expand(files, op["rebuild"])
        elif k == "watch":
            out.append('setsid "$YOT" build -w ' + " ".join(q(t) for t in op["targets"]) +
                       ' 2> "$work/watch.err" &\nwpid=$!\n'
                       'for _ in $(seq 1200); do grep -q "watching " "$work/watch.err" && break; '
                       'sleep 0.1; done\n')
            for e in op["edits"]:
                out.append(f"sleep {e.get('after', 0)}\n" + file_op(files, e))
            out.append('echo "waiting up to 60s for watch mode to catch up"\n'
                       'for _ in $(seq 600); do compare ' +
                       " ".join(q(t) for t in targets.expand(files, op["targets"])) +
                       ' >/dev/null 2>&1 && break; sleep 0.1; done\n'
                       'kill -9 -- -$wpid; wait; cat "$work/watch.err"\n')
            last_targets = targets.expand(files, op["targets"])
    if last_targets:
        out.append('\necho; echo "### comparing with a clean build"\n'
                   "compare " + " ".join(q(t) for t in last_targets) + ' && echo "outputs agree"\n')
    return "".join(out)


def write(path: str, f: dict) -> str:
    if "link" in f:
        d = path.rpartition("/")[0] or "."
        return f"mkdir -p {q(d)}; ln -sfn {q(f['link'])} {q(path)}\n"
    return f"put {q(path)} {q(f['content'])} {'755' if f['exec'] else '644'}\n"


def file_op(files: dict, op: dict) -> str:
    k = op["op"]
    if k == "write":
        files[op["path"]] = {"content": op["content"], "exec": op["exec"]}
        how = op.get("how", "")
        if how and "link" not in files[op["path"]]:
            p = q(op["path"])
            keep = {"keep-mtime": f"touch -m -r \"$work/mtime\" {p}",
                    "future-mtime": f"touch -m -d '+1 hour' {p}"}.get(how, ":")
            return (f"[ -f {p} ] && touch -m -r {p} \"$work/mtime\"; "
                    f"printf '%s' {q(op['content'])} > {p}; {keep}\n")
        return write(op["path"], files[op["path"]])
    if k == "link":
        files[op["path"]] = {"link": op["target"]}
        return write(op["path"], files[op["path"]])
    if k == "rm":
        files.pop(op["path"], None)
        d = op["path"].rpartition("/")[0]
        return f"rm -f {q(op['path'])}\n" + (f"rmdir -p {q(d)} 2>/dev/null\n" if d else "")
    if k == "touch":
        f = files.get(op["path"])
        return write(op["path"], f) if f else ""
    return ""


def damage(op: dict) -> str:
    what, f = op["what"], op["pick"]
    found = {
        "out-link": "find .yot/v -name out -type l",
        "stamp": "find .yot/v -name stamp",
        "buildinfo-deep": "find .yot/v -name buildinfo-deep",
        "buildinfo-cut": "find .yot/v -name buildinfo",
        "blob": "find .yot/store/cas/blob -type f",
        "trace": "find .yot/store/trace -type f",
    }
    if what == "tree-cache":
        return "rm -rf .yot/tree-cache\n"
    if what == "hash-cache":
        return "rm -f .yot/hash-cache\n"
    if what == "hash-cache-garbled":
        return ("[ -f .yot/hash-cache ] && printf '\\0garbled\\n%.0s' 1 2 3 4 | "
                "dd of=.yot/hash-cache bs=1 seek=$(($(stat -c %s .yot/hash-cache) / 2)) "
                "conv=notrunc status=none\n")
    cmd = f'd=$({found[what]} 2>/dev/null | pick {f}); '
    if what == "buildinfo-cut":
        return cmd + '[ -n "$d" ] && truncate -s $(($(stat -c %s "$d") / 2)) "$d"\n'
    return cmd + '[ -n "$d" ] && rm -f "$d"\n'
