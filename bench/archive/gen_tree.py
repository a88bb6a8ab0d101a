#!/usr/bin/env python3
"""Writes a deterministic tree of mixed files for the archive benchmark.

usage: gen_tree.py DIR [MIB]   (default 200 MiB)

About a quarter of the bytes are small files (1-32 KiB, 20 per directory),
the rest medium (100 KiB - 1 MiB) and a few large ones (16 MiB). By kind:
text-like (slices of a generated word corpus, compresses about 3:1),
random bytes (incompressible), and sparse binaries (zero runs mixed with
random data), with every tenth small file executable and a few symbolic
links.
"""
import os
import random
import sys

root = sys.argv[1]
total = int(sys.argv[2] if len(sys.argv) > 2 else 200) << 20
rng = random.Random(1)

words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 10)))
         for _ in range(3000)]
lines = []
size = 0
while size < 4 << 20:
    line = "    " * rng.randint(0, 3) + " ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
    lines.append(line)
    size += len(line) + 1
corpus = ("\n".join(lines) + "\n").encode()


def content(n):
    kind = rng.random()
    if kind < 0.5:
        off = rng.randrange(0, len(corpus) - n) if n < len(corpus) else 0
        data = corpus[off:off + n]
        while len(data) < n:
            data += corpus[:n - len(data)]
        return data
    if kind < 0.8:
        return rng.randbytes(n)
    out = bytearray(n)
    pos = 0
    while pos < n:
        run = rng.randint(64, 4096)
        if rng.random() < 0.5:
            out[pos:pos + run] = rng.randbytes(min(run, n - pos))
        pos += run
    return bytes(out[:n])


written = 0
plan = [(16 << 20, 16 << 20)] * 4 + [(100 << 10, 1 << 20)] * 10**6
small_budget = total // 4
i = 0
d = 0
while written < total:
    if small_budget > 0:
        n = rng.randint(1 << 10, 32 << 10)
        small_budget -= n
        sub = os.path.join(root, "src", "d%03d" % (i // 20))
    else:
        lo, hi = plan[d]
        d += 1
        n = rng.randint(lo, hi)
        sub = os.path.join(root, "data", "g%02d" % (d // 16))
    n = min(n, total - written)
    os.makedirs(sub, exist_ok=True)
    path = os.path.join(sub, "f%05d.bin" % i)
    with open(path, "wb") as f:
        f.write(content(n))
    if i % 10 == 3:
        os.chmod(path, 0o755)
    if i % 97 == 5:
        os.symlink("f%05d.bin" % i, os.path.join(sub, "l%05d" % i))
    written += n
    i += 1
