#!/usr/bin/env python3
"""Writes the projects of the discovery benchmark.

gen.py N DIR writes two projects below DIR, each with N packages in a
two-level tree (pkgs/dXXX/pYY, 100 packages a directory), every package
holding recipe files and two plain files:

  targets/    each package has t.do and t.test.do (a target and its test)
              besides recipes that name no target (default.cc.do,
              gen.list.do, x.run.do); `query targets` lists N targets.
  empty/      the same tree without t.do and t.test.do: discovery visits
              everything and finds nothing, so `build //...` ends right
              after discovery ("no targets found").

In targets/ it also writes the recorded state of N built requests, as a
build leaves it (stamp, buildinfo, buildinfo-deep, lock and a dangling out
link in each request directory): request //pkgs/dXXX/pYY:t needs //lib:core
when its index is even and //lib:other when it is odd, so `query rdeps
//lib:core` reads every build info and lists N/2 requests.
"""
import os
import sys

VARIANT = "\x1eYOT_ARCH=x64\x1fYOT_MODE=debug\x1fYOT_OS=linux"
RECIPE = "#!/bin/sh\ntrue\n"


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def pkg_of(i):
    return "pkgs/d%03d/p%02d" % (i // 100, i % 100)


def project(root, n, with_targets):
    os.makedirs(root)
    write(os.path.join(root, ".yot.config"), "")
    for i in range(n):
        d = os.path.join(root, pkg_of(i))
        os.makedirs(d)
        names = ["default.cc.do", "gen.list.do", "x.run.do"]
        if with_targets:
            names += ["t.do", "t.test.do"]
        for name in names:
            write(os.path.join(d, name), RECIPE, 0o755)
        write(os.path.join(d, "src.c"), "int x%d;\n" % i)
        write(os.path.join(d, "README"), "package %d\n" % i)


def requests(root, n):
    base = os.path.join(root, ".yot", "v", "linux-x64-debug")
    h = "0" * 64
    for i in range(n):
        pkg = pkg_of(i)
        d = os.path.join(base, pkg, "t")
        os.makedirs(d)
        dep = "//lib:core" if i % 2 == 0 else "//lib:other"
        info = (
            "variant_keys YOT_OS YOT_ARCH YOT_MODE\n"
            "request //%s:t%s\n"
            "src %s %s/%s/src.c\n"
            "src %s %s/%s/t.do\n"
            "target %s %s%s\n"
            "tree-hash %s\n" % (pkg, VARIANT, h, root, pkg, h, root, pkg, h, dep, VARIANT, h)
        )
        write(os.path.join(d, "buildinfo"), info)
        write(os.path.join(d, "buildinfo-deep"), "src %s %s/%s/src.c\n" % (h, root, pkg))
        write(os.path.join(d, "stamp"), h + "\n")
        write(os.path.join(d, "lock"), "")
        os.symlink("../../../../../../store/trees/" + h, os.path.join(d, "out"))


def main():
    n = int(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    project(os.path.join(out, "targets"), n, True)
    project(os.path.join(out, "empty"), n, False)
    requests(os.path.join(out, "targets"), n)


if __name__ == "__main__":
    main()
