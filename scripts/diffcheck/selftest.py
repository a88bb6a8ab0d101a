#!/usr/bin/env python3
"""Tests of the checker itself: the generator is deterministic and writes
valid recipes, and the checker catches what it claims to catch, shown on
mutants of yot (wrappers that damage what the real program did) and
shrinks what it caught to the operation that shows it.

  selftest.py /path/to/yot
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import diffcheck  # noqa: E402
import executor  # noqa: E402
import generator  # noqa: E402
import shell  # noqa: E402
import targets  # noqa: E402

YOT = ""

# Mutants: each runs the real yot, then does one thing wrong. $1.. are
# yot's arguments; REAL is replaced by the real program's path.
MUTANTS = {
    # An ok build whose -j1 form leaves a damaged output behind.
    "wrong-output": r"""
"REAL" "$@"; rc=$?
case " $* " in *" build "*" -j1 "*)
  for l in .yot-out/*/*; do
    [ -e "$l/out.txt" ] || continue
    f=$(readlink -f "$l/out.txt"); chmod u+w "$(dirname "$f")" "$f"; echo mutant >> "$f"; break
  done;;
esac
exit $rc
""",
    # A build that forgets its records after it: the next one runs again.
    "not-noop": r"""
"REAL" "$@"; rc=$?
case " $* " in *" build "*)
  find .yot/v -name stamp -newer .yot.config -delete 2>/dev/null;;
esac
exit $rc
""",
    # A -f build that reports a failure the clean build does not have.
    "fails-over-good-state": r"""
case " $* " in *" build "*" -f "*)
  "REAL" "$@" >/dev/null 2>&1
  echo "FAILED 1/1 targets (1ms)" >&2
  for w in "$@"; do case $w in //*) echo "  $w: mutant failure" >&2; break;; esac; done
  exit 1;;
esac
exec "REAL" "$@"
""",
}


def options(out: str, **kw):
    ns = argparse.Namespace(yot=YOT, timeout=180, settle_timeout=60, kill_scale=1.0,
                            shrink_minutes=5, no_shrink=False, strict=False, keep=False, out=out)
    for k, v in kw.items():
        setattr(ns, k, v)
    return ns


class GeneratorTest(unittest.TestCase):

    def test_same_seed_same_case_and_other_seeds_differ(self):
        kinds = set(generator.ALL_KINDS)
        a = generator.generate(7, kinds, 40)
        self.assertEqual(a, generator.generate(7, kinds, 40))
        self.assertNotEqual(a, generator.generate(8, kinds, 40))

    def test_recipes_are_valid_shell_and_name_their_dependencies(self):
        for seed in range(1, 20):
            case = generator.generate(seed, set(generator.ALL_KINDS), 60)
            files = dict(case["files"])
            recipes = [f["content"] for p, f in files.items() if p.endswith(".do")]
            recipes += [op["content"] for op in case["ops"]
                        if op["op"] == "write" and op["path"].endswith(".do")]
            for text in recipes:
                r = subprocess.run(["sh", "-n"], input=text, text=True, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr + text)
            for t in targets.exact_targets(files):
                for dep in targets.deps_of(files, t):
                    self.assertRegex(dep, r"^//[a-z/]+:[a-z0-9.]+$")

    def test_left_out_kinds_are_never_generated(self):
        kinds = set(generator.ALL_KINDS) - {"kill", "watch", "force", "fail"}
        for seed in range(1, 10):
            case = generator.generate(seed, kinds, 80)
            ops = {op["op"] for op in case["ops"]}
            self.assertFalse(ops & {"kill", "watch"})
            for op in case["ops"]:
                self.assertFalse(set(op.get("flags", [])) & {"-f", "-F"})
                if op["op"] == "write":
                    self.assertNotIn("FAIL\n", op["content"])

    def test_shell_reproduction_is_valid_bash(self):
        case = generator.generate(3, set(generator.ALL_KINDS), 40)
        r = subprocess.run(["bash", "-n"], input=shell.script(case, None), text=True,
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)


class MutantTest(unittest.TestCase):
    """The checker against yot programs that are wrong on purpose."""

    def setUp(self):
        if not YOT:
            self.skipTest("needs the yot binary")
        self.dir = tempfile.mkdtemp(prefix="diffcheck-mutant-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def mutant(self, name: str) -> str:
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + MUTANTS[name].replace("REAL", YOT))
        os.chmod(path, 0o755)
        return path

    def first_case_with(self, kinds: set, pred) -> dict:
        for seed in range(1, 200):
            case = generator.generate(seed, kinds, 12)
            if pred(case):
                return case
        self.fail("no seed gives such a case")

    def catch(self, name: str, kinds: set, pred) -> tuple[dict, executor.Divergence]:
        checker = diffcheck.Checker(options(self.dir, yot=self.mutant(name)))
        checker.log = lambda s: None
        case = self.first_case_with(kinds, pred)
        checker.run_case(case)
        self.assertEqual(len(checker.found), 1, f"the {name} mutant was not caught")
        return checker.found[0]

    def test_a_damaged_output_is_caught_and_shrunk_to_its_build(self):
        has_j1 = lambda c: any("-j1" in op.get("flags", []) for op in c["ops"][1:])
        case, div = self.catch("wrong-output", {"edit", "jobs"}, has_j1)
        self.assertEqual(div.kind, "wrong-output")
        builds = [op for op in case["ops"] if op["op"] == "build"]
        self.assertEqual(len(builds), 1, case["ops"])
        self.assertIn("-j1", builds[0]["flags"])

    def test_a_build_that_forgets_its_records_is_not_a_noop(self):
        case, div = self.catch("not-noop", {"edit", "noop"}, lambda c: True)
        self.assertEqual(div.kind, "not-noop")

    def test_a_failure_the_clean_build_lacks_is_caught(self):
        has_f = lambda c: any("-f" in op.get("flags", []) for op in c["ops"])
        case, div = self.catch("fails-over-good-state", {"edit", "force"}, has_f)
        self.assertEqual(div.kind, "fails-over-good-state")

    def test_the_real_program_passes_a_short_case(self):
        checker = diffcheck.Checker(options(self.dir, no_shrink=True))
        checker.log = lambda s: None
        checker.run_case(generator.generate(1, {"edit", "undo", "add", "remove", "noop"}, 12))
        self.assertEqual(checker.found, [])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        YOT = os.path.abspath(sys.argv.pop(1))
        os.environ["DIFFCHECK_YOT"] = YOT
    else:
        YOT = os.environ.get("DIFFCHECK_YOT", "")
    unittest.main()
