"""Plays a case (a project and its operations) against the real yot and
checks every build against the oracle.

Checks, all against a clean build of the files as they are at that moment:
- a build that exits 0: every requested target, and every target it
  needed that this build visited, has the clean build's output tree (file
  names, bytes, exec bits); a target the clean build skips has none;
- a build that fails: every target it reports failed fails in the clean
  build too ("fails over a good state" otherwise);
- `query stale` just before a build agrees with what the build does: a
  stale target is not reused as it stands, and a target that is not
  stale, with nothing stale below it, runs no recipe;
- a second build right after an ok build runs no recipe (skipped targets
  excepted: a skip is never recorded as a result);
- a yot run that outlives its time limit is a hang.
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import tempfile
import time

import oracle
import procs
from targets import closure, ctx_shared, expand
from recipes import LBREAK_ACCEPTED


@dataclasses.dataclass
class Divergence:
    kind: str  # the signature the shrinker keeps
    step: int
    message: str
    known: str = ""  # the known fault it looks like, if any

    def text(self) -> str:
        k = f" (looks like known fault {self.known})" if self.known else ""
        return f"[{self.kind}]{k} at step {self.step}: {self.message}"


class Found(Exception):

    def __init__(self, kind: str, message: str, known: str = ""):
        super().__init__(message)
        self.kind = kind
        self.message = message
        self.known = known


# -v lines: "build T: why" runs T's recipe; "rebuild T: why", "trace hit T:
# why" and "remote hit T (how)" replace T's recorded result without (or
# before) running it.
BUILD_LINE = re.compile(r"^(?:yot: )?(build|rebuild|trace hit) (//\S+?): (.*)$")
REMOTE_LINE = re.compile(r"^(?:yot: )?remote hit (//\S+) \((.*)\)$", re.M)


def decisions(err: str) -> tuple[dict, dict]:
    """The -v lines of a build: targets whose recipe ran, and targets that
    were found stale (then rebuilt or taken from a trace)."""
    ran, rebuilt = {}, {}
    for ln in err.splitlines():
        m = BUILD_LINE.match(ln)
        if m:
            if m.group(1) == "build":
                ran[m.group(2)] = m.group(3)
            else:
                rebuilt.setdefault(m.group(2), m.group(1) + ": " + m.group(3))
            continue
        m = REMOTE_LINE.match(ln)
        if m:
            rebuilt.setdefault(m.group(1), "remote hit (" + m.group(2) + ")")
    return ran, rebuilt


def brief(text: str, n: int = 2500) -> str:
    text = text.strip()
    return text if len(text) <= n else "...\n" + text[-n:]


class Executor:

    def __init__(self, yot: str, case: dict, opts, oracle_cache: dict | None = None, log=None):
        self.yot = os.path.abspath(yot)
        self.case = case
        self.opts = opts
        self.log = log or (lambda s: None)
        # A project path with a space tests the recipes' quoting as much as
        # yot's; only asked for with the awkward names.
        space = "names" in case.get("kinds", [])
        self.base = tempfile.mkdtemp(prefix="diffcheck space-" if space else "diffcheck-")
        self.proj = os.path.join(self.base, "p")
        # The same project reached through a link: the working directory then
        # differs from the project's real path.
        self.via_link = os.path.join(self.base, "link-to-p")
        os.symlink("p", self.via_link)
        tmp = os.path.join(self.base, "tmp")
        home = os.path.join(self.base, "home")
        os.makedirs(tmp)
        os.makedirs(home)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "TMPDIR": tmp,
            "LANG": "C",
            "LC_ALL": "C",
            "YOT_NO_STATUS": "1",
        }
        self.timeout = opts.timeout
        self.oracle = oracle.Oracle(self.yot, self.base, self.env, self.timeout)
        if oracle_cache is not None:
            self.oracle.cache = oracle_cache
        self.files: dict = {}
        self.server = None
        self.cache_url = ""
        self.stats = {"ops": 0, "builds": 0, "checks": 0, "kinds": {}}
        self.notes: list[str] = []

    # ------------------------------------------------------------ set-up

    def stop_server(self) -> None:
        if self.server:
            self.server.stop()
            self.server = None

    def close(self) -> None:
        self.stop_server()
        shutil.rmtree(self.base, ignore_errors=True)

    def start_server(self) -> None:
        store = os.path.join(self.base, "remote")
        os.makedirs(store, exist_ok=True)
        for _ in range(5):
            port = procs.free_port()
            srv = procs.Background(self.yot, ["serve", "-addr", f"127.0.0.1:{port}", "-dir", store],
                                   self.base, self.env)
            if procs.wait_until(lambda: procs.accepts(port) or not srv.alive(), self.timeout):
                if srv.alive():
                    self.server = srv
                    self.cache_url = f"http://127.0.0.1:{port}"
                    return
            srv.stop()
        raise RuntimeError("yot serve did not start")

    # ------------------------------------------------------------ files

    def write(self, path: str, content: str, exec_bit: bool, how: str = "") -> None:
        """Writes a file by rename (a new inode), or in place, keeping the
        old modification time or setting one an hour ahead."""
        self.files[path] = {"content": content, "exec": exec_bit}
        p = os.path.join(self.proj, path)
        if not how or not os.path.isfile(p) or os.path.islink(p):
            oracle.write_files(self.proj, {path: self.files[path]}, self.cache_url)
            return
        before = os.stat(p)
        with open(p, "w") as f:
            f.write(content)
        os.chmod(p, 0o755 if exec_bit else 0o644)
        if how == "keep-mtime":
            os.utime(p, ns=(before.st_atime_ns, before.st_mtime_ns))
        elif how == "future-mtime":
            t = time.time() + 3600
            os.utime(p, (t, t))

    def remove(self, path: str) -> None:
        """Removes a file and the directories it leaves empty, as a checkout
        would: the project's state is its files alone, so that the clean
        build sees the same tree (a `**` glob fails on a missing base
        directory, but not on an empty one)."""
        self.files.pop(path, None)
        p = os.path.join(self.proj, path)
        if os.path.lexists(p):
            os.remove(p)
        d = os.path.dirname(p)
        while d != self.proj and os.path.isdir(d) and not os.listdir(d):
            os.rmdir(d)
            d = os.path.dirname(d)

    def touch(self, path: str) -> None:
        f = self.files.get(path)
        if f is None:
            return
        if "link" in f:
            self.link(path, f["link"])
        else:
            self.write(path, f["content"], f["exec"])

    def link(self, path: str, target: str) -> None:
        self.files[path] = {"link": target}
        oracle.write_files(self.proj, {path: self.files[path]})

    def apply_file_op(self, op: dict) -> None:
        if op["op"] == "write":
            self.write(op["path"], op["content"], op["exec"], op.get("how", ""))
        elif op["op"] == "link":
            self.link(op["path"], op["target"])
        elif op["op"] == "rm":
            self.remove(op["path"])
        elif op["op"] == "touch":
            self.touch(op["path"])

    # ------------------------------------------------------------ targets

    def expand(self, targets: list[str]) -> list[str]:
        return expand(self.files, targets)

    def closure(self, labels: list[str]) -> list[str]:
        return closure(self.files, labels)

    def outcomes(self, requested: list[str], env: dict | None = None) -> dict:
        """The clean build's outcomes for requested and what they need."""
        try:
            return self.oracle.outcomes(self.files, requested, self.closure(requested), env)
        except procs.Hang as e:
            raise Found("hang", f"clean build: {e}\n{brief(e.err)}")
        except oracle.OracleError as e:
            raise Found("clean-build-error", str(e))

    # ------------------------------------------------------------ yot runs

    def yot_run(self, args: list, cwd: str | None = None, env: dict | None = None) -> procs.Run:
        try:
            return procs.run(self.yot, args, cwd or self.proj, dict(self.env, **(env or {})),
                             self.timeout)
        except procs.Hang as e:
            raise Found("hang", f"{e}\n{brief(e.err)}")

    def request_stats(self) -> dict:
        """Identity of every request's buildinfo file (a deep-trace hit
        rewrites nothing; every other reuse rewrites it)."""
        out = {}
        vdir = os.path.join(self.proj, ".yot", "v", oracle.VARIANT)
        for dirpath, dirnames, filenames in os.walk(vdir):
            dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
            if "buildinfo" in filenames:
                st = os.stat(os.path.join(dirpath, "buildinfo"))
                rel = os.path.relpath(dirpath, vdir)
                pkg, _, name = rel.rpartition("/")
                out[f"//{pkg}:{name}"] = (st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
        return out

    # ------------------------------------------------------------ checks

    def check_outputs(self, requested: list[str], run: procs.Run, what: str, root: str | None = None,
                      before: dict | None = None, env: dict | None = None) -> None:
        """After a build: outputs of the targets it built against the oracle."""
        root = root or self.proj
        self.stats["checks"] += 1
        clean = self.outcomes(requested, env)
        failed = oracle.failed_targets(run.err)
        if run.rc != 0 and not failed:
            raise Found("build-error",
                        f"{what} exited with status {run.rc} without a FAILED block:\n{brief(run.err)}")
        for t in failed:
            c = clean.get(t)
            if oracle.CONFLICT in failed[t] or oracle.CONFLICT in run.err and ctx_shared(self.files):
                continue  # which context's request notices the conflict is a matter of timing
            if c is None or c.status not in ("fail", "conflict"):
                raise Found("fails-over-good-state",
                            f"{what}: {t} failed ({failed[t]}) but the clean build "
                            f"{'has it ' + c.status if c else 'does not know it'}\n{brief(run.err)}")
        ok = [t for t in requested if t not in failed]
        if run.rc == 0:
            missing = [t for t in requested if clean.get(t) and clean[t].status == "fail"]
            if missing:
                t = missing[0]
                raise Found("ok-over-failure",
                            f"{what} reported ok, but {t} fails in the clean build: "
                            f"{clean[t].message}\n{brief(run.err)}")
        ran, rebuilt = decisions(run.err)
        after = self.request_stats() if before is not None and root == self.proj else None
        shared = ctx_shared(self.files)
        for t in self.closure(ok):
            c = clean.get(t)
            if c is None or c.status in ("fail", "conflict", "absent"):
                continue
            accepted = [rel for rel, _, data, _ in c.tree if LBREAK_ACCEPTED in str(data)]
            if accepted:
                raise Found("line-break-accepted",
                            f"{what}: {t} was given an answer for an argument holding a line "
                            f"break ({accepted[0]} of the clean build)")
            if t in shared and t not in ok:
                continue  # its one output holds whichever context was built last
            got = oracle.read_tree(oracle.out_path(root, t))
            top = t in ok
            if top:
                link = oracle.read_tree(oracle.link_path(root, t))
                if c.status == "ok" and link != c.tree:
                    raise Found("wrong-output",
                                f"{what} reported ok; .yot-out link of {t} differs from the clean "
                                f"build:\n{oracle.tree_diff(c.tree, link)}\n{brief(run.err, 800)}")
            # A dependency counts when this build decided about it: it ran,
            # took a trace, or rewrote a record that was there before (a
            # cache hit). Records a snapshot restore brings along say
            # nothing about an output that nobody asked for yet.
            rewritten = (after is not None and before.get(t) is not None and
                         before.get(t) != after.get(t))
            if not (top or t in ran or t in rebuilt or rewritten):
                continue
            if not top and got is None and t not in ran:
                continue  # not placed: it is materialised when something needs it
            if c.status == "ok" and got != c.tree:
                raise Found("wrong-output",
                            f"{what} reported ok; output of {t} differs from the clean build:\n"
                            f"{oracle.tree_diff(c.tree, got)}\n{brief(run.err, 800)}")
            if c.status == "skip" and got is not None:
                raise Found("output-of-skipped",
                            f"{what}: {t} skips in the clean build, but has an output:\n"
                            f"{oracle.tree_diff((), got)}")

    def query_stale(self, labels: list[str], env: dict | None = None,
                    cwd: str | None = None) -> dict:
        """What query stale says of each label, asked the way the build after
        it runs (recorded paths and trace keys follow the path the project
        was reached by)."""
        out = {}
        for t in labels:
            r = self.yot_run(["query", "stale", t], cwd=cwd, env=env)
            text = r.out.strip()
            if r.rc != 0:
                raise Found("query-error", f"yot query stale {t} exited {r.rc}:\n{brief(r.err)}")
            out[t] = None if text == "not stale" else text.removeprefix("stale: ")
        return out

    def check_stale(self, stale: dict, run: procs.Run, before: dict) -> None:
        ran, rebuilt = decisions(run.err)
        after = self.request_stats()
        for t, reason in sorted(stale.items()):
            if reason is None:
                below = self.closure([t])
                if all(stale.get(d) is None for d in below) and (t in ran or t in rebuilt):
                    why = ran.get(t) or rebuilt.get(t)
                    raise Found("stale-disagrees",
                                f"query stale said {t} is not stale (nor anything it needs), but "
                                f"the next build ran its recipe: {why}\n{brief(run.err, 800)}")
                continue
            if reason == "output missing" or reason.startswith("no prior build"):
                continue
            if t in ran or t in rebuilt:
                continue
            m = re.match(r"dep (?:changed|not built): (//\S+)", reason)
            if m and stale.get(m.group(1)) is not None:
                # The dependency is stale too: its new result may well have
                # the stamp this target recorded (an undo), and then this
                # target is rightly reused.
                continue
            # A dependency of a target that takes a deep-trace hit is not
            # looked at: stale as it is, nothing reads it. Only what was
            # asked for is sure to be decided about.
            if t not in self.last_requested:
                continue
            if before.get(t) == after.get(t):
                raise Found("stale-disagrees",
                            f"query stale said {t} is stale ({reason}), but the next build "
                            f"reused it without rewriting its record\n{brief(run.err, 800)}")
            raise Found("stale-disagrees",
                        f"query stale said {t} is stale ({reason}), but the next build reused "
                        f"its recorded result\n{brief(run.err, 800)}")

    def count(self, what: str, n: int = 1) -> None:
        self.stats["kinds"][what] = self.stats["kinds"].get(what, 0) + n

    def check_noop(self, requested_words: list[str], flags: list[str], requested: list[str],
                   env: dict | None = None) -> None:
        jobs = [f for f in flags if f.startswith("-j")]
        before = self.request_stats()
        r = self.yot_run(["build", "-v"] + jobs + requested_words, env=env)
        self.stats["builds"] += 1
        self.check_outputs(requested, r, "the second build", before=before, env=env)
        if r.rc != 0:
            raise Found("not-noop", f"a second build right after an ok build failed:\n{brief(r.err)}")
        clean = self.outcomes(requested, env)
        ran, rebuilt = decisions(r.err)
        extra = {t: w for t, w in {**rebuilt, **ran}.items()
                 if not (clean.get(t) and clean[t].status == "skip")}
        if extra:
            t, why = sorted(extra.items())[0]
            raise Found("not-noop",
                        f"a second build right after an ok build ran {t}'s recipe ({why})\n"
                        f"{brief(r.err, 800)}")

    # ------------------------------------------------------------ operations

    def op_build(self, op: dict) -> None:
        requested = self.expand(op["targets"])
        if not requested:
            return
        self.last_requested = requested
        flags = op.get("flags", [])
        env = op.get("env")
        stale = None
        cwd = self.via_link if op.get("via_link") else None
        if op.get("stale") and "-f" not in flags and "-F" not in flags:
            stale = self.query_stale(self.closure(requested), env, cwd)
        before = self.request_stats()
        r = self.yot_run(["build", "-v"] + flags + op["targets"], cwd=cwd, env=env)
        self.stats["builds"] += 1
        what = " ".join([f"{k}={v}" for k, v in sorted((env or {}).items())] + ["yot build"] +
                        flags + op["targets"])
        self.check_outputs(requested, r, what, before=before, env=env)
        if stale is not None and r.rc == 0:
            self.check_stale(stale, r, before)
        if op.get("noop") and r.rc == 0:
            self.check_noop(op["targets"], flags, requested, env)

    def op_damage(self, op: dict) -> None:
        """Takes away or cuts short a piece of build state; `pick` chooses
        which one among those there are, in name order."""
        y = os.path.join(self.proj, ".yot")
        what = op["what"]

        def pick(paths):
            paths = sorted(paths)
            return paths[min(int(op["pick"] * len(paths)), len(paths) - 1)] if paths else None

        def below(top, pred):
            out = []
            for dirpath, dirnames, filenames in os.walk(top):
                for name in dirnames + filenames:
                    p = os.path.join(dirpath, name)
                    if pred(p, name):
                        out.append(p)
            return out

        vdir = os.path.join(y, "v")
        if what == "tree-cache":
            shutil.rmtree(os.path.join(y, "tree-cache"), ignore_errors=True)
        elif what == "hash-cache":
            if os.path.lexists(os.path.join(y, "hash-cache")):
                os.remove(os.path.join(y, "hash-cache"))
        elif what == "hash-cache-garbled":
            p = os.path.join(y, "hash-cache")
            if os.path.isfile(p):
                with open(p, "r+b") as f:
                    data = f.read()
                    f.seek(len(data) // 2)
                    f.write(b"\x00garbled\n" * 4)
        elif what == "out-link":
            p = pick(below(vdir, lambda p, n: n == "out" and os.path.islink(p)))
            if p:
                os.remove(p)
        elif what in ("stamp", "buildinfo-deep"):
            p = pick(below(vdir, lambda p, n, w=what: n == w))
            if p:
                os.remove(p)
        elif what == "buildinfo-cut":
            p = pick(below(vdir, lambda p, n: n == "buildinfo"))
            if p:
                with open(p, "r+b") as f:
                    f.truncate(os.path.getsize(p) // 2)
        elif what == "blob":
            p = pick(below(os.path.join(y, "store", "cas", "blob"), lambda p, n: os.path.isfile(p)))
            if p:
                os.remove(p)
        elif what == "trace":
            p = pick(below(os.path.join(y, "store", "trace"), lambda p, n: os.path.isfile(p)))
            if p:
                os.remove(p)

    def op_kill(self, op: dict) -> None:
        p = procs.start(self.yot, ["build"] + op.get("flags", []) + op["targets"], self.proj,
                        self.env)
        # The moment is the point: a random one within a typical build.
        time.sleep(op["delay"] * self.opts.kill_scale)
        procs.kill_group(p)
        p.communicate()

    def op_concurrent(self, op: dict) -> None:
        t0 = time.monotonic()
        procs_ = [
            procs.start(self.yot, ["build", "-v"] + b["flags"] + b["targets"], self.proj, self.env)
            for b in op["builds"]
        ]
        runs = []
        for p, b in zip(procs_, op["builds"]):
            try:
                runs.append(procs.finish(p, b["targets"], self.timeout, t0))
            except procs.Hang as e:
                for q in procs_:
                    procs.kill_group(q)
                raise Found("hang", f"concurrent build: {e}\n{brief(e.err)}")
        self.stats["builds"] += 2
        forced = any(f in ("-f", "-F") for b in op["builds"] for f in b["flags"])
        for r, b in zip(runs, op["builds"]):
            if forced and r.rc != 0:
                continue
            self.check_outputs(self.expand(b["targets"]), r,
                               "concurrent yot build " + " ".join(b["flags"] + b["targets"]))

    def op_race(self, op: dict) -> None:
        """A file changes while a build runs. That build may report either
        version of what it read; it may fail only where a clean build of
        the files before or after the change fails. The next build must
        be right (the following operation checks it)."""
        requested = self.expand(op["targets"])
        old = self.outcomes(requested)
        t0 = time.monotonic()
        p = procs.start(self.yot, ["build", "-v"] + op["flags"] + op["targets"], self.proj, self.env)
        time.sleep(op["delay"])  # a random moment within the build is the point
        self.apply_file_op(op["edit"])
        try:
            r = procs.finish(p, op["targets"], self.timeout, t0)
        except procs.Hang as e:
            raise Found("hang", f"build during a change: {e}\n{brief(e.err)}")
        self.stats["builds"] += 1
        new = self.outcomes(requested)
        failed = oracle.failed_targets(r.err)
        if r.rc != 0 and not failed:
            raise Found("build-error", f"build during a change exited {r.rc} without a FAILED "
                        f"block:\n{brief(r.err)}")
        for t, why in failed.items():
            if oracle.CONFLICT in why or oracle.CONFLICT in r.err and ctx_shared(self.files):
                continue  # which context's request notices the conflict is a matter of timing
            if all(o.get(t) is None or o[t].status not in ("fail", "conflict") for o in (old, new)):
                raise Found("fails-over-good-state",
                            f"a build during a change of {op['edit']['path']}: {t} failed ({why}), "
                            f"but the clean builds before and after the change have it ok\n"
                            f"{brief(r.err)}")

    def restore_build(self, targets: list[str], what: str, root: str | None = None) -> None:
        requested = self.expand(targets)
        if not requested:
            return
        self.last_requested = requested
        before = self.request_stats()
        r = self.yot_run(["build", "-v"] + targets, cwd=root)
        self.stats["builds"] += 1
        self.count("snapshot restores", r.err.count("snapshot restored from"))
        self.count("remote hits", len(REMOTE_LINE.findall(r.err)) + r.err.count("remote hit ("))
        self.check_outputs(requested, r, what, before=before)
        if r.rc == 0:
            self.check_noop(targets, [], requested)

    def remove_snapshots(self) -> None:
        shutil.rmtree(os.path.join(self.proj, ".yot", "store", "snapshot"), ignore_errors=True)
        shutil.rmtree(os.path.join(self.base, "remote", "snapshot"), ignore_errors=True)

    def fresh_checkout(self, keep_store: bool) -> None:
        """Moves the project aside and puts its files (no build state) at the
        same path: trace keys hold absolute paths, so only a checkout at
        the same path can reuse what was recorded elsewhere."""
        old = self.proj + ".old"
        os.rename(self.proj, old)
        os.makedirs(self.proj)
        oracle.write_files(self.proj, self.files, self.cache_url)
        if keep_store and os.path.isdir(os.path.join(old, ".yot", "store")):
            shutil.copytree(os.path.join(old, ".yot", "store"),
                            os.path.join(self.proj, ".yot", "store"),
                            symlinks=True)
        shutil.rmtree(old, ignore_errors=True)

    def op_snapshot(self, op: dict) -> None:
        r = self.yot_run(["snapshot", "push", "-r"] + op["targets"])
        if r.rc != 0:
            self.notes.append(f"snapshot push failed: {r.err.strip()}")
        for e in op.get("edits", []):
            self.apply_file_op(e)
        mode = op["mode"]
        if mode == "fresh":
            self.fresh_checkout(keep_store=True)
        else:
            shutil.rmtree(os.path.join(self.proj, ".yot", "v"), ignore_errors=True)
        if mode == "pull":
            r = self.yot_run(["snapshot", "pull"])
            if r.rc != 0:
                raise Found("snapshot-pull", f"yot snapshot pull exited {r.rc}:\n{brief(r.err)}")
        try:
            self.restore_build(op["rebuild"], f"yot build after a snapshot restore ({mode})")
        finally:
            self.remove_snapshots()

    def op_rcache(self, op: dict) -> None:
        if not self.server:
            self.start_server()
        r = self.yot_run(["rcache", "push", "-r"] + op["targets"])
        if r.rc != 0 and "failed to push" not in r.err:
            raise Found("rcache-push", f"yot rcache push exited {r.rc}:\n{brief(r.err)}")
        # A fresh checkout learns what was built from a snapshot.
        self.yot_run(["snapshot", "push", "-r"] + op["targets"])
        for e in op.get("edits", []):
            self.apply_file_op(e)
        self.fresh_checkout(keep_store=False)
        try:
            self.restore_build(op["rebuild"], "yot build of a fresh checkout with a remote cache")
        finally:
            self.remove_snapshots()

    def op_watch(self, op: dict) -> None:
        requested = self.expand(op["targets"])
        w = procs.Background(self.yot, ["build", "-w"] + op["targets"], self.proj, self.env)
        try:
            if not procs.wait_until(lambda: "watching " in w.stderr() or not w.alive(),
                                    self.timeout):
                raise Found("hang", f"watch mode never finished its first pass:\n{brief(w.stderr())}")
            if not w.alive():
                if "no paths to watch" in w.stderr():
                    return
                raise Found("watch-exit", f"yot build -w ended:\n{brief(w.stderr())}")
            for e in op["edits"]:
                time.sleep(e.get("after", 0))  # edits land at random moments of a pass
                self.apply_file_op(e)
            clean = self.outcomes(requested)
            want = {t: c.tree for t, c in clean.items() if t in requested and c.status == "ok"}

            def behind() -> list[str]:
                """Targets whose output is not yet the clean build's. A pass
                may meet a configuration-context conflict (timing decides
                which): targets its last summary failed for that wait for
                nothing."""
                err = w.stderr()
                last = err[err.rfind("FAILED "):] if "FAILED " in err else ""
                excused = {t for t, why in oracle.failed_targets(last).items()} \
                    if oracle.CONFLICT in last else set()
                return [t for t, tree in want.items() if t not in excused and
                        oracle.read_tree(oracle.link_path(self.proj, t)) != tree]

            ok = procs.wait_until(lambda: not behind(), self.opts.settle_timeout, 0.1)
            self.count("watch passes", w.stderr().count("watching "))
            if not ok:
                t = behind()[0]
                got = oracle.read_tree(oracle.link_path(self.proj, t))
                raise Found("watch-unsettled",
                            f"watch mode never brought {t} up to date "
                            f"({self.opts.settle_timeout:.0f}s after the last edit):\n"
                            f"{oracle.tree_diff(want[t], got)}\n{brief(w.stderr(), 1500)}")
        finally:
            w.stop()

    def apply(self, op: dict) -> None:
        kind = op["op"]
        if kind in ("write", "rm", "touch", "link"):
            self.apply_file_op(op)
        elif kind == "build":
            self.op_build(op)
        elif kind == "kill":
            self.op_kill(op)
        elif kind == "concurrent":
            self.op_concurrent(op)
        elif kind == "race":
            self.op_race(op)
        elif kind == "damage":
            self.op_damage(op)
        elif kind == "snapshot":
            self.op_snapshot(op)
        elif kind == "rcache":
            self.op_rcache(op)
        elif kind == "watch":
            self.op_watch(op)
        else:
            raise ValueError(f"unknown operation {kind!r}")

    def play(self) -> Divergence | None:
        """Runs the whole case; the first divergence ends it."""
        self.last_requested = []
        if "rcache" in self.case.get("kinds", []):
            self.start_server()
        os.makedirs(self.proj)
        for path, f in self.case["files"].items():
            if "link" in f:
                self.link(path, f["link"])
            else:
                self.write(path, f["content"], f["exec"])
        for i, op in enumerate(self.case["ops"]):
            self.stats["ops"] += 1
            kind = op.get("kind", op["op"])
            self.stats["kinds"][kind] = self.stats["kinds"].get(kind, 0) + 1
            try:
                self.apply(op)
            except Found as f:
                return Divergence(f.kind, i, f.message, f.known)
        return None
