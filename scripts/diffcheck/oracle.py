"""The oracle: clean builds of a source tree, and output trees to compare.

A clean build copies the project's files (nothing of .yot or .yot-out) into
a fresh directory and builds the requested targets there, with the same
environment as the build it judges. Its outcome per requested target is
"ok" with the output tree, "skip" (ok, no output) or "fail"; the targets
they need are "ok" or "skip" by whether their output is there. Outcomes
are cached by a hash of the files, the targets and the environment, so a
state that comes back (an undo, a replay while shrinking) costs nothing.

A file is {"content": text, "exec": bool}, or {"link": target} for a
symbolic link.
"""

from __future__ import annotations

import dataclasses
import difflib
import hashlib
import os
import re
import shutil
import stat
import tempfile

import procs

VARIANT = "linux-x64-debug"


@dataclasses.dataclass(frozen=True)
class Outcome:
    # ok | skip | fail for a requested target; ok | absent for one it needs;
    # conflict: no verdict, timing decides.
    status: str
    tree: tuple = ()  # sorted ((relpath, kind, data, exec), ...) when ok
    message: str = ""


def read_tree(root: str) -> tuple | None:
    """Every entry below root: files with their bytes and exec bit, links
    with their text, directories by name. None when root does not resolve."""
    if not os.path.isdir(root):
        return None
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root)
        for d in dirnames:
            p = os.path.join(dirpath, d)
            rel = os.path.normpath(os.path.join(rel_dir, d))
            if os.path.islink(p):
                entries.append((rel, "link", os.readlink(p), False))
            else:
                entries.append((rel, "dir", "", False))
        for f in sorted(filenames):
            p = os.path.join(dirpath, f)
            rel = os.path.normpath(os.path.join(rel_dir, f))
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                entries.append((rel, "link", os.readlink(p), False))
            else:
                try:
                    with open(p, "rb") as fh:
                        data = fh.read().decode("utf-8", "replace")
                except OSError as e:
                    data = f"<unreadable: {e}>"
                entries.append((rel, "file", data, bool(st.st_mode & 0o111)))
    return tuple(sorted(entries))


def tree_diff(want: tuple, got: tuple | None, limit: int = 1500) -> str:
    """A short text saying how got differs from want."""
    if got is None:
        return "no output directory"
    w = {e[0]: e for e in want}
    g = {e[0]: e for e in got}
    lines = []
    for path in sorted(set(w) | set(g)):
        a, b = w.get(path), g.get(path)
        if a == b:
            continue
        if a is None:
            lines.append(f"  extra {path}")
        elif b is None:
            lines.append(f"  missing {path}")
        elif a[1] != b[1]:
            what = {"file": "a file", "dir": "a directory", "link": "a symbolic link"}
            lines.append(f"  {path}: {what[b[1]]} here, {what[a[1]]} in the clean build")
        elif a[1] == "link" and a[2] != b[2]:
            lines.append(f"  {path}: a link to {b[2]!r} here, to {a[2]!r} in the clean build")
        elif a[3] != b[3]:
            lines.append(f"  {path}: exec bit {'set' if b[3] else 'clear'}, clean build has it "
                         f"{'set' if a[3] else 'clear'}")
        else:
            diff = difflib.unified_diff(a[2].splitlines(), b[2].splitlines(), "clean build",
                                        "this build", lineterm="", n=2)
            lines.append(f"  {path} differs:\n" + indent("\n".join(diff), 4))
    text = "\n".join(lines)
    return text if len(text) <= limit else text[:limit] + "\n  ..."


def indent(text: str, n: int) -> str:
    pad = " " * n
    return "\n".join(pad + ln for ln in text.splitlines()) or pad + "(empty)"


def out_path(root: str, lbl: str) -> str:
    pkg, name = lbl[2:].split(":", 1)
    return os.path.join(root, ".yot", "v", VARIANT, pkg, name, "out")


def skipped(root: str, lbl: str) -> bool:
    """Whether the request's last run called `yot skip` (its stamp says so)."""
    try:
        with open(os.path.join(os.path.dirname(out_path(root, lbl)), "stamp")) as f:
            return f.read().strip() == "skip"
    except OSError:
        return False


def link_path(root: str, lbl: str) -> str:
    pkg, name = lbl[2:].split(":", 1)
    return os.path.join(root, ".yot-out", pkg, name)


def strip_remote(config: str) -> str:
    """The oracle never shares state: no remote cache, no snapshots."""
    return "".join(ln for ln in config.splitlines(keepends=True)
                   if not ln.startswith(("cache_url", "cache_snapshot_key")))


def write_files(root: str, files: dict, cache_url: str = "") -> None:
    for path, f in files.items():
        p = os.path.join(root, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if "link" in f:
            tmp = p + ".diffcheck-tmp"
            if os.path.lexists(tmp):
                os.remove(tmp)
            os.symlink(f["link"], tmp)
            os.replace(tmp, p)
            continue
        content = f["content"]
        if path == ".yot.config":
            content = content.replace("@CACHE_URL@", cache_url)
        tmp = p + ".diffcheck-tmp"
        with open(tmp, "w") as fh:
            fh.write(content)
        os.chmod(tmp, 0o755 if f["exec"] else 0o644)
        os.replace(tmp, p)


FAILED_LINE = re.compile(r"^  (//\S+?): (.*)$")

# Two configuration contexts of one target in one build cannot share its
# output; whether the build notices depends on which finishes first, so a
# failure for this reason is not a verdict on the target itself.
CONFLICT = "configuration contexts conflict"


def failed_targets(err: str) -> dict:
    """Targets of a build's FAILED block, with their error texts."""
    out = {}
    in_block = False
    for ln in err.splitlines():
        if ln.startswith("FAILED "):
            in_block = True
            continue
        if in_block:
            m = FAILED_LINE.match(ln)
            if m:
                out[m.group(1)] = m.group(2)
    return out


def recipe_output(err: str, lbl: str) -> str:
    """What a failed recipe printed, as the build framed it."""
    m = re.search(r"^-+ recipe output: " + re.escape(lbl) + r" -+\n(.*?)^-+$", err, re.M | re.S)
    return "\n  recipe output:\n" + m.group(1).rstrip() if m else ""


class OracleError(Exception):
    pass


class Oracle:

    def __init__(self, yot: str, workdir: str, env: dict, timeout: float):
        self.yot = yot
        self.workdir = workdir
        self.env = env
        self.timeout = timeout
        self.cache: dict[str, dict] = {}
        self.builds = 0

    def key(self, files: dict, labels: list, below: list, env: dict) -> str:
        h = hashlib.sha256()
        for path in sorted(files):
            f = files[path]
            if "link" in f:
                h.update(f"{path}\0link\0{f['link']}\0".encode())
                continue
            content = f["content"]
            if path == ".yot.config":
                content = strip_remote(content)
            h.update(f"{path}\0{int(f['exec'])}\0{len(content)}\0".encode())
            h.update(content.encode())
        h.update("\0".join(sorted(labels)).encode() + b"\1")
        h.update("\0".join(sorted(below)).encode() + b"\1")
        h.update(repr(sorted(env.items())).encode())
        return h.hexdigest()

    def outcomes(self, files: dict, labels: list, below: list = (), env: dict | None = None) -> dict:
        """Outcome per label of a clean build of files that requests labels,
        and of the targets below them."""
        env = env or {}
        k = self.key(files, labels, list(below), env)
        if k in self.cache:
            return self.cache[k]
        result = self._build(files, sorted(set(labels)), sorted(set(below) - set(labels)), env)
        self.cache[k] = result
        return result

    def _build(self, files: dict, labels: list, below: list, env: dict) -> dict:
        self.builds += 1
        root = tempfile.mkdtemp(prefix="clean-", dir=self.workdir)
        try:
            clean = dict(files)
            if ".yot.config" in clean:
                c = dict(clean[".yot.config"])
                c["content"] = strip_remote(c["content"])
                clean[".yot.config"] = c
            else:
                # A project root needs a marker even when an op removed it.
                clean[".yot.config"] = {"content": "", "exec": False}
            write_files(root, clean)
            result = {}
            if not labels:
                return result
            r = procs.run(self.yot, ["build"] + labels, root, dict(self.env, **env), self.timeout)
            failed = failed_targets(r.err)
            if r.rc != 0 and not failed:
                raise OracleError(f"clean build failed without a FAILED block (status {r.rc}):\n"
                                  f"{r.err[-3000:]}")
            for lbl in labels:
                if lbl in failed and CONFLICT in r.err:
                    # Judge by what the target gives when nothing else wants
                    # it in another context; when it meets the conflict on
                    # its own, there is no verdict.
                    alone = self.outcomes(files, [lbl], [], env)[lbl] if len(labels) > 1 else None
                    result[lbl] = alone or Outcome("conflict", message=failed[lbl])
                    continue
                if lbl in failed:
                    result[lbl] = Outcome("fail", message=failed[lbl] + recipe_output(r.err, lbl))
                    continue
                tree = read_tree(out_path(root, lbl))
                result[lbl] = Outcome("skip") if tree is None else Outcome("ok", tree)
            for lbl in below:
                # Needed by a requested target. No output is no verdict: it
                # skipped, or a failure elsewhere stopped what needed it, or
                # only another configuration context of it was built.
                tree = read_tree(out_path(root, lbl))
                result[lbl] = (Outcome("ok", tree) if tree is not None else
                               Outcome("skip") if skipped(root, lbl) else Outcome("absent"))
            return result
        finally:
            shutil.rmtree(root, ignore_errors=True)
