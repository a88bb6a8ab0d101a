#!/usr/bin/env python3
"""Writes a build directory whose store holds TREES trees of FILES files each
(TREES * FILES blobs), laid out as yot lays out its store: blobs, manifests,
materialised trees hard-linked to their blobs, a shallow and a deep trace per
tree, and the current records of the first KEPT trees (a stamp and an out
link per request). Usage: gen_store.py PROJECT TREES FILES KEPT
"""
import hashlib
import os
import sys


def h(data):
    return hashlib.blake2b(data, digest_size=32).hexdigest()


def place(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    project, trees, files, kept = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    base = os.path.join(project, ".yot")
    cas = os.path.join(base, "store", "cas")
    cache = os.path.join(base, "tree-cache")
    variant = os.path.join(base, "v", "linux-x64-debug")
    open(os.path.join(project, ".yot.config"), "a").close()
    for t in range(trees):
        entries = []
        for f in range(files):
            data = b"tree %d file %d\n" % (t, f) + b"x" * 200
            blob = h(data)
            place(os.path.join(cas, "blob", blob[:2], blob), data)
            entries.append(("f%04d" % f, blob))
        manifest = "".join("%s %s -\n" % e for e in entries).encode()
        tree = h(manifest)
        place(os.path.join(cas, "tree", tree[:2], tree), manifest)
        tdir = os.path.join(cache, tree[:2], tree)
        os.makedirs(tdir, exist_ok=True)
        for name, blob in entries:
            os.link(os.path.join(cas, "blob", blob[:2], blob), os.path.join(tdir, name))
        for kind, text in (("shallow", tree + "\n"), ("deep", tree + " " + tree + "\n")):
            key = h(b"%s %d" % (kind.encode(), t))
            place(os.path.join(base, "store", "trace", kind, key[:2], key), text.encode())
        if t < kept:
            req = os.path.join(variant, "t%d" % t)
            place(os.path.join(req, "stamp"), (tree + "\n").encode())
            os.symlink(os.path.relpath(tdir, req), os.path.join(req, "out"))


if __name__ == "__main__":
    main()
