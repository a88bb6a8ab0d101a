#!/usr/bin/env python3
"""diffcheck: hunts builds that say "ok" over a wrong output.

It generates small random projects (a few packages, 5 to 24 targets, shell
recipes whose output is a pure function of what they declare), plays random
seeded sequences of operations on them (edits, undos, touches, added and
removed sources, headers, recipes and pattern recipes, failing and skipping
recipes, configuration changes, -f/-F/-j builds, kill -9 mid-build, two
builds at once, changes during a build, lost build state, snapshots, a
remote cache, watch mode, and more: `--help` lists every kind) and, after
every build, compares every output with a clean build of the same files in
a fresh directory. See executor.py for the full list of checks.

Usage:
  diffcheck.py --yot build/yot                       # seeds 1, 2, ... for 60 s
  diffcheck.py --yot build/yot --seeds 3,7 --steps 60
  diffcheck.py --yot build/yot --minutes 30 --seed 1000
  diffcheck.py --yot build/yot --skip-ops pending,watch
  diffcheck.py --yot build/yot --weights watch=15    # aim at one kind
  diffcheck.py --yot build/yot --regressions scripts/diffcheck/regressions
  diffcheck.py --yot build/yot --replay case.json    # play a saved sequence
  diffcheck.py --yot build/yot --replay case.json --emit-sh repro.sh

A divergence prints its seed, then the sequence is shrunk (operations are
dropped while the divergence still shows, replaying from scratch each
time) and the shortest one is written as a replay file and printed as a
list of steps. The same seed with the same yot binary plays the same
operations; kill -9, concurrent builds and watch mode depend on timing,
so their divergences may need a few replays to show.

Exit status: 0 when nothing diverged (divergences that look like a fault
already known count only with --strict), 1 otherwise, 2 on usage errors.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import executor  # noqa: E402
import generator  # noqa: E402
import shell  # noqa: E402

# Operations whose outcome depends on timing: a candidate sequence with one
# of them is played a few times before it counts as not showing the fault.
TIMING_OPS = {"kill", "concurrent", "watch", "race"}


def parse_kinds(ops: str | None, skip: str | None) -> set[str]:
    """The kinds to play: --ops (default all) minus --skip-ops, where the word
    "pending" stands for the kinds whose faults are still being fixed."""
    chosen = set(generator.ALL_KINDS) if not ops or ops == "all" else set(ops.split(","))
    left_out = set()
    for word in (skip or "").split(","):
        left_out |= set(generator.PENDING_KINDS) if word == "pending" else {word} - {""}
    unknown = (chosen | left_out) - set(generator.ALL_KINDS)
    if unknown:
        raise SystemExit(f"diffcheck: unknown operation kinds: {', '.join(sorted(unknown))} "
                         f"(known: {', '.join(generator.ALL_KINDS)})")
    return chosen - left_out


def describe(op: dict) -> str:
    """One readable line per operation."""
    k = op["op"]
    if k == "write":
        first = op["content"].splitlines()[:3]
        tag = op.get("kind", "write")
        return f"{tag}: write {op['path']}" + (" (exec)" if op["exec"] else "") + \
            f" [{len(op['content'])} bytes: {' | '.join(first)}{' ...' if len(first) == 3 else ''}]"
    if k == "rm":
        return f"{op.get('kind', 'remove')}: rm {op['path']}"
    if k == "touch":
        return f"touch {op['path']}"
    if k == "link":
        return f"{op.get('kind', 'link')}: ln -s {op['target']} {op['path']}"
    if k == "damage":
        return f"damage: {op['what']} (pick {op['pick']})"
    if k == "race":
        return (f"yot build {' '.join(op['flags'] + op['targets'])} while, after {op['delay']}s: " +
                describe(op["edit"]))
    if k == "build":
        checks = [c for c in ("stale", "noop") if op.get(c)]
        env = "".join(f"{k}={v} " for k, v in sorted(op.get("env", {}).items()))
        if op.get("via_link"):
            env = "(through a link to the project) " + env
        return (f"{env}yot build {' '.join(op.get('flags', []) + op['targets'])}" +
                (f"   (checks: {', '.join(checks)})" if checks else ""))
    if k == "kill":
        return f"yot build {' '.join(op.get('flags', []) + op['targets'])}, kill -9 after {op['delay']}s"
    if k == "concurrent":
        return "at once: " + " & ".join(
            "yot build " + " ".join(b["flags"] + b["targets"]) for b in op["builds"])
    if k == "snapshot":
        return (f"yot snapshot push -r {' '.join(op['targets'])}; {len(op['edits'])} edit(s); "
                f"restore ({op['mode']}); yot build {' '.join(op['rebuild'])}")
    if k == "rcache":
        return (f"yot rcache push -r {' '.join(op['targets'])}; {len(op['edits'])} edit(s); "
                f"fresh checkout; yot build {' '.join(op['rebuild'])}")
    if k == "watch":
        return (f"yot build -w {' '.join(op['targets'])}; edits: " +
                ", ".join(f"{e['op']} {e['path']} after {e.get('after', 0)}s" for e in op["edits"]))
    return json.dumps(op)


class Checker:

    def __init__(self, args):
        self.args = args
        self.oracle_cache: dict = {}
        self.totals = {"cases": 0, "ops": 0, "builds": 0, "checks": 0, "replays": 0}
        self.kinds: dict[str, int] = {}
        self.found: list[tuple[dict, executor.Divergence]] = []

    def log(self, msg: str) -> None:
        print(msg, flush=True)

    def play(self, case: dict) -> tuple[executor.Divergence | None, executor.Executor]:
        ex = executor.Executor(self.args.yot, case, self.args, self.oracle_cache)
        try:
            div = ex.play()
        finally:
            if self.args.keep:
                ex.stop_server()
                self.log(f"  (kept the project at {ex.proj})")
            else:
                ex.close()
        return div, ex

    def shows(self, case: dict, kind: str) -> executor.Divergence | None:
        """Whether case shows a divergence of this kind (timing-dependent
        operations get a few tries)."""
        tries = 3 if any(op["op"] in TIMING_OPS for op in case["ops"]) else 1
        for _ in range(tries):
            self.totals["replays"] += 1
            div, _ = self.play(case)
            if div and div.kind == kind:
                return div
        return None

    def shrink(self, case: dict, div: executor.Divergence) -> tuple[dict, executor.Divergence]:
        """Delta debugging over the operations."""
        deadline = time.monotonic() + self.args.shrink_minutes * 60
        ops = case["ops"][:div.step + 1]
        best = div

        def attempt(candidate: list) -> bool:
            nonlocal best
            if time.monotonic() > deadline:
                return False
            c = dict(case, ops=candidate)
            d = self.shows(c, div.kind)
            if d:
                best = d
                return True
            return False

        n = 2
        while len(ops) >= 2 and time.monotonic() < deadline:
            size = -(-len(ops) // n)
            reduced = False
            for i in range(0, len(ops), size):
                candidate = ops[:i] + ops[i + size:]
                if candidate and attempt(candidate):
                    ops = candidate[:best.step + 1]
                    n = max(n - 1, 2)
                    reduced = True
                    self.log(f"  shrunk to {len(ops)} operations")
                    break
            if not reduced:
                if n >= len(ops):
                    break
                n = min(len(ops), n * 2)
        # Compound operations shrink too: drop the edits they carry.
        for i in range(len(ops)):
            while ops[i].get("edits") and time.monotonic() < deadline:
                smaller = dict(ops[i], edits=ops[i]["edits"][:-1])
                if not attempt(ops[:i] + [smaller] + ops[i + 1:]):
                    break
                ops = ops[:i] + [smaller] + ops[i + 1:]
        return dict(case, ops=ops[:best.step + 1]), best

    def report(self, case: dict, div: executor.Divergence, shrunk: bool) -> str:
        os.makedirs(self.args.out, exist_ok=True)
        name = f"seed{case['seed']}-{div.kind}" + (f"-known{div.known}" if div.known else "")
        path = os.path.join(self.args.out, name + ".json")
        saved = dict(case, divergence={"kind": div.kind, "step": div.step, "message": div.message,
                                       "known": div.known})
        with open(path, "w") as f:
            json.dump(saved, f, indent=1)
        sh_path = os.path.join(self.args.out, name + ".sh")
        with open(sh_path, "w") as f:
            f.write(shell.script(case, div))
        os.chmod(sh_path, 0o755)
        lines = [f"{'shortest ' if shrunk else ''}sequence ({len(case['ops'])} operations) "
                 f"from seed {case['seed']}:"]
        lines += [f"  {i + 1:3d}. {describe(op)}" for i, op in enumerate(case["ops"])]
        lines.append(f"replay: {sys.argv[0]} --yot {self.args.yot} --replay {path}")
        lines.append(f"standalone shell reproduction: YOT={self.args.yot} {sh_path}")
        return "\n".join(lines)

    def handle(self, case: dict, div: executor.Divergence) -> None:
        self.log(f"DIVERGENCE (seed {case['seed']}): {div.text()}")
        if div.known and not self.args.strict:
            self.log(f"  (a known fault, {div.known}; not shrunk)")
            self.log(self.report(dict(case, ops=case["ops"][:div.step + 1]), div, False))
            self.found.append((case, div))
            return
        case = dict(case, ops=case["ops"][:div.step + 1])
        if not self.args.no_shrink:
            self.log("  shrinking ...")
            case, div = self.shrink(case, div)
            self.log(f"  still shows: {div.text()}")
        self.log(self.report(case, div, not self.args.no_shrink))
        self.found.append((case, div))

    def run_case(self, case: dict) -> None:
        self.totals["cases"] += 1
        div, ex = self.play(case)
        for k in ("ops", "builds", "checks"):
            self.totals[k] += ex.stats[k]
        for k, n in ex.stats["kinds"].items():
            self.kinds[k] = self.kinds.get(k, 0) + n
        if div:
            self.handle(case, div)

    def failures(self) -> list:
        return [d for _, d in self.found if self.args.strict or not d.known]


def play_regressions(checker: Checker, directory: str) -> int:
    """Every divergence found becomes a replay file here; each must play
    clean, except those marked pending (their fault is still being fixed:
    remove the mark with the fix)."""
    checker.args.no_shrink = True
    failed = 0
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name)) as f:
            case = json.load(f)
        if case.get("pending"):
            print(f"{name}: pending ({case['pending']})", flush=True)
            continue
        before = len(checker.found)
        checker.run_case(case)
        diverged = len(checker.found) > before
        failed += diverged
        print(f"{name}: {'DIVERGED' if diverged else 'ok'}", flush=True)
    return 1 if failed else 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--yot", default=os.environ.get("YOT", ""), help="the yot binary (or $YOT)")
    p.add_argument("--seed", type=int, default=1, help="first seed (then seed+1, ...)")
    p.add_argument("--seeds", help="a comma-separated list of seeds to play, once each")
    p.add_argument("--seconds", type=float, default=60, help="run time for a seed range")
    p.add_argument("--minutes", type=float, help="run time in minutes (overrides --seconds)")
    p.add_argument("--steps", type=int, default=50, help="operations per case")
    p.add_argument("--ops", help="operation kinds to use (default all): " +
                   ",".join(generator.ALL_KINDS))
    p.add_argument("--skip-ops",
                   help="operation kinds to leave out; 'pending' stands for those whose "
                   "faults are still being fixed: " + ", ".join(
                       f"{k} ({why})" for k, why in generator.PENDING_KINDS.items()))
    p.add_argument("--weights", help="how often kinds of change are drawn, as KIND=N,... "
                   "(to aim a run at one kind; the defaults are in generator.GENERATORS)")
    p.add_argument("--replay", help="play a saved case (a replay file)")
    p.add_argument("--regressions", metavar="DIR",
                   help="play every replay file in DIR; none may diverge (files with a "
                   "\"pending\" entry are listed, not played)")
    p.add_argument("--emit-sh", help="with --replay: write a standalone shell reproduction")
    p.add_argument("--shrink", action="store_true", help="with --replay: shrink it further")
    p.add_argument("--no-shrink", action="store_true", help="report divergences unshrunk")
    p.add_argument("--shrink-minutes", type=float, default=10, help="time limit per shrink")
    p.add_argument("--stop", action="store_true", help="stop at the first divergence")
    p.add_argument("--strict", action="store_true",
                   help="divergences that look like known faults fail the run too")
    p.add_argument("--out", default="diffcheck-out", help="where replay files are written")
    p.add_argument("--timeout", type=float, default=180, help="time limit of one yot run (s)")
    p.add_argument("--settle-timeout", type=float, default=60,
                   help="how long watch mode may take to catch up with edits (s)")
    p.add_argument("--kill-scale", type=float, default=1.0,
                   help="scales the random moment of kill -9")
    p.add_argument("--keep", action="store_true",
                   help="keep the project directories (to look at a replay's state)")
    p.add_argument("--quiet", action="store_true", help="one line per case only on divergence")
    args = p.parse_args()
    if not args.yot or not os.access(args.yot, os.X_OK):
        print("diffcheck: give the yot binary with --yot or $YOT", file=sys.stderr)
        return 2
    args.yot = os.path.abspath(args.yot)
    # A terminated run still stops its servers and removes its directories.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    checker = Checker(args)
    t0 = time.monotonic()

    if args.regressions:
        return play_regressions(checker, args.regressions)

    if args.replay:
        with open(args.replay) as f:
            case = json.load(f)
        case.pop("divergence", None)
        if args.emit_sh:
            with open(args.emit_sh, "w") as f:
                f.write(shell.script(case, None))
            os.chmod(args.emit_sh, 0o755)
            print(f"wrote {args.emit_sh}")
            return 0
        checker.args.no_shrink = not args.shrink
        checker.run_case(case)
        if not checker.found:
            print(f"replay of {args.replay}: no divergence ({len(case['ops'])} operations)")
        return 1 if checker.failures() else 0

    kinds = parse_kinds(args.ops, args.skip_ops)
    weights = {}
    for item in (args.weights or "").split(","):
        if item:
            k, _, n = item.partition("=")
            if k not in generator.GENERATORS or not n.isdigit():
                print(f"diffcheck: bad --weights item {item!r} (KIND=N, KIND one of "
                      f"{', '.join(generator.GENERATORS)})", file=sys.stderr)
                return 2
            weights[k] = int(n)
    if args.seeds:
        seeds = [int(s) for s in args.seeds.split(",")]
        budget = None
    else:
        seeds = None
        budget = (args.minutes * 60) if args.minutes is not None else args.seconds
    print(f"diffcheck: yot {args.yot}; operation kinds: {','.join(sorted(kinds))}", flush=True)
    seed = args.seed
    i = 0
    while True:
        if seeds is not None:
            if i >= len(seeds):
                break
            seed = seeds[i]
        elif time.monotonic() - t0 >= budget:
            break
        i += 1
        case = generator.generate(seed, kinds, args.steps, weights)
        c0 = time.monotonic()
        before = len(checker.found)
        checker.run_case(case)
        if not args.quiet:
            status = "ok" if len(checker.found) == before else "DIVERGED"
            print(f"seed {seed}: {status} ({len(case['ops'])} operations, "
                  f"{time.monotonic() - c0:.1f}s)", flush=True)
        if args.stop and checker.found:
            break
        seed += 1
    t = checker.totals
    fails = checker.failures()
    known = len(checker.found) - len(fails)
    print(f"diffcheck: {t['cases']} cases, {t['ops']} operations, {t['builds']} builds, "
          f"{t['checks']} output checks, {t['replays']} shrink replays, "
          f"{checker.oracle_cache and len(checker.oracle_cache)} clean builds, "
          f"{time.monotonic() - t0:.0f}s; divergences: {len(fails)}"
          f"{f' (and {known} like known faults)' if known else ''}", flush=True)
    print("diffcheck: operations played by kind: " +
          ", ".join(f"{k} {n}" for k, n in sorted(checker.kinds.items())), flush=True)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
