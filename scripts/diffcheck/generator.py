"""Random projects and random operation sequences for the differential checker.

Everything here is a pure function of a seeded random.Random: the same seed
gives the same project and the same operations, so a run is replayed by its
seed, and a shrunk sequence by its replay file.

A project is a dict of relative path -> File. Recipes are /bin/sh scripts
whose output is a pure function of what they declare to yot (sources, globs,
dependency outputs, configuration values), so a clean build of the same
files is the oracle for every incremental one. Operations carry everything
they need (the new bytes of a file, not "undo the last edit"), so any
subsequence of a sequence can be replayed as it stands: that is what lets
the shrinker drop operations freely.
"""

from __future__ import annotations

import copy
import dataclasses
import os
import random

from recipes import (RecipeSpec, label, list_recipe_text, pattern_recipe_text, render_recipe,
                     split_label)

# Operation kinds, as named by --ops / --skip-ops.
ALL_KINDS = (
    "edit",  # change a source, header, glob member or .c file
    "undo",  # put a file back to one of its earlier contents (or remove it)
    "touch",  # rewrite a file with the same bytes
    "add",  # new source, header, glob member or .c file
    "remove",  # delete a source, header, glob member or .c file
    "recipe",  # edit, add or remove recipes
    "pattern",  # add or remove default.o.do recipes, moving where .o targets resolve
    "config",  # edit the configuration defaults in .yot.config
    "fail",  # FAIL markers: recipes that fail, then recover
    "skip",  # SKIP markers: recipes that call `yot skip`
    "exec",  # EXEC markers: outputs with the executable bit
    "forward",  # recipes that forward targets and sources
    "ctx",  # recipes that need a target with -c KEY=VAL (a configuration context)
    "env",  # builds with configuration values in the environment
    "symlink",  # sources and glob members that are symbolic links
    "outshape",  # outputs with symbolic links (also to sources) and empty directories
    "lbreak",  # recipes that pass arguments holding a line break (each must be refused)
    "chmod",  # the executable bit of a source or recipe changes (recipes copy modes)
    "damage",  # build state lost or cut short: tree cache, hash cache, records, blobs
    "cwdlink",  # builds run through a symbolic link to the project
    "names",  # sources with spaces, quotes and non-ASCII in their names, in a project
    # whose path holds a space
    "fwdname",  # sources whose names end in " forward", like a forwarded source's line
    "mtime",  # edits written in place, some keeping the old modification time
    "big",  # some projects with 15 to 24 targets, for more to happen at once
    "vars",  # recipes that publish yot.vars and read their dependencies' (var)
    "varr",  # recipes that read variables over their dependencies' graphs (var -r)
    "list",  # list.do recipes naming more targets of a package for //...
    "force",  # -f and -F builds
    "jobs",  # -j1 and -j2 builds
    "stale",  # `query stale` before a build must agree with it
    "noop",  # a second build right after an ok build runs no recipe
    "kill",  # kill -9 of a build's process group mid-build
    "concurrent",  # two builds of overlapping targets at once
    "race",  # a file changes while a build runs; the next build must be right
    "snapshot",  # snapshot push, then automatic restore or pull
    "rcache",  # rcache push to a yot serve, then a fresh checkout
    "watch",  # build -w with edits during passes
)

# Kinds whose divergences are still being fixed, with why: `--skip-ops
# pending` leaves them out, which is what the test command's short run does.
# Take a kind out of here once its fault is fixed.
PENDING_KINDS: dict[str, str] = {}

PACKAGE_POOL = ("core", "app", "core/util", "tools", "gen")
TARGET_NAMES = (
    "alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota",
    "kappa", "lam", "mu", "nu", "xi", "omi", "pi", "rho", "sigma", "tau",
    "ups", "phi", "chi", "psi", "omega",
)  # yapf: disable
WORDS = ("red", "green", "blue", "north", "south", "one", "two", "three", "x", "y", "lorem",
         "ipsum")
CONFIG_KEYS = ("DC_A", "DC_B", "DC_C")
MARKERS = ("FAIL", "SKIP", "EXEC")
# Source names that text formats and shell scripts get wrong. Build info
# lines end in " forward" for a forwarded source: a name ending so is the
# ambiguous case.
ODD_NAMES = ("with space.txt", "ünï cödé.txt", "quote's.txt", "dollar$x.txt", "tab\tname.txt",
             "lead-dash.txt", "-starts-with-dash.txt")
FORWARD_NAMES = ("s0.txt forward", "s1.txt forward")


@dataclasses.dataclass
class File:
    content: str
    exec: bool = False
    link: str | None = None  # a symbolic link to this (relative) target


# ---------------------------------------------------------------- the model


class Model:
    """The project's files plus what the generator knows about them."""

    def __init__(self, rng: random.Random, kinds: set[str]):
        self.rng = rng
        self.kinds = kinds
        self.files: dict[str, File] = {}
        self.specs: dict[str, RecipeSpec] = {}  # recipe path -> spec
        self.spec_of_text: dict[str, RecipeSpec] = {}  # recipe text -> spec
        self.history: dict[str, list] = {}  # path -> earlier contents (None: absent)
        self.pkgs: list[str] = []
        self.next_index = 0
        self.counter = 0

    # -- files

    def set(self, path: str, content: str | None, exec_bit: bool = False) -> dict:
        old = self.files.get(path)
        self.history.setdefault(path, []).append(old)
        if content is None:
            self.files.pop(path, None)
            self.specs.pop(path, None)
            return {"op": "rm", "path": path}
        self.files[path] = File(content, exec_bit)
        if path.endswith(".do"):
            spec = self.spec_of_text.get(content)
            if spec is not None:
                self.specs[path] = spec
            else:
                self.specs.pop(path, None)
        return {"op": "write", "path": path, "content": content, "exec": exec_bit}

    def set_link(self, path: str, target: str) -> dict:
        self.history.setdefault(path, []).append(self.files.get(path))
        self.files[path] = File("", False, target)
        return {"op": "link", "path": path, "target": target}

    def restore(self, path: str, old: "File | None") -> dict:
        """Puts a file back as it was (absent, a link, or bytes)."""
        if old is None:
            return self.set(path, None)
        if old.link is not None:
            return self.set_link(path, old.link)
        return self.set(path, old.content, old.exec)

    def content_of(self, path: str) -> str | None:
        """What reading the path gives (through a link in the model)."""
        seen = 0
        while path in self.files and self.files[path].link is not None and seen < 8:
            d = path.rpartition("/")[0]
            path = os.path.normpath(os.path.join(d, self.files[path].link))
            seen += 1
        f = self.files.get(path)
        return None if f is None or f.link is not None else f.content

    def write_recipe(self, path: str, spec: RecipeSpec | None, text: str) -> dict:
        if spec is not None:
            self.spec_of_text[text] = copy.deepcopy(spec)
        return self.set(path, text, True)

    # -- queries

    def recipe_path(self, pkg: str, name: str) -> str:
        return f"{pkg}/{name}.do" if pkg else f"{name}.do"

    def exact_targets(self) -> list[str]:
        out = []
        for path, spec in sorted(self.specs.items()):
            out.append(label(spec.pkg, spec.name))
        return out

    def pattern_targets(self) -> list[str]:
        out = []
        for path in sorted(self.files):
            if not path.endswith(".c"):
                continue
            pkg, _, base = path.rpartition("/")
            if self.resolves_pattern(pkg):
                out.append(label(pkg, base[:-2] + ".o"))
        return out

    def resolves_pattern(self, pkg: str) -> bool:
        parts = pkg.split("/") if pkg else []
        dirs = [""] + [f"{r}/" for r in getattr(self, "recipe_dirs", [])]
        while True:
            d = "/".join(parts)
            for r in dirs:
                if (f"{d}/{r}default.o.do" if d else f"{r}default.o.do") in self.files:
                    return True
            if not parts:
                return False
            parts.pop()

    def all_targets(self) -> list[str]:
        return self.exact_targets() + self.pattern_targets()

    def sources(self, pkg: str, pred=lambda p: True) -> list[str]:
        """Package-relative non-recipe files of a package (not of sub-packages)."""
        out = []
        prefix = f"{pkg}/" if pkg else ""
        for path in sorted(self.files):
            if not path.startswith(prefix) or path.endswith(".do") or path == ".yot.config":
                continue
            rel = path[len(prefix):]
            first = rel.split("/")[0]
            if f"{prefix}{first}" in self.pkgs or (f"{prefix}{first}".lstrip("/") in self.pkgs):
                continue
            if pred(rel):
                out.append(rel)
        return out

    def editable_files(self) -> list[str]:
        return [p for p in sorted(self.files)
                if not p.endswith(".do") and p != ".yot.config" and self.files[p].link is None]

    def fresh_word(self) -> str:
        self.counter += 1
        return f"{self.rng.choice(WORDS)}{self.counter}"


# ---------------------------------------------------------------- project


def config_text(defaults: dict, snapshot: bool, cache_url: bool, recipe_dirs=()) -> str:
    lines = ["# diffcheck project"]
    for k in sorted(defaults):
        lines.append(f"config {k}={defaults[k]}")
    for d in recipe_dirs:
        lines.append(f"recipe_dir {d}")
    if snapshot:
        lines.append("cache_snapshot_key echo diffcheck-key")
    if cache_url:
        lines.append("cache_url @CACHE_URL@")
    return "\n".join(lines) + "\n"


def project_config(m: "Model") -> str:
    # The fresh checkout of an rcache operation starts from a snapshot.
    snapshots = "snapshot" in m.kinds or "rcache" in m.kinds
    return config_text(m.config_defaults, snapshots, "rcache" in m.kinds,
                       getattr(m, "recipe_dirs", ()))


def text_lines(rng: random.Random, n: int, model: Model) -> str:
    return "".join(f"{model.fresh_word()} {rng.choice(WORDS)}\n" for _ in range(n))


def generate_project(rng: random.Random, kinds: set[str]) -> Model:
    m = Model(rng, kinds)
    pool = list(PACKAGE_POOL)
    rng.shuffle(pool)
    m.pkgs = sorted(pool[:rng.randint(2, 3)])
    m.config_defaults = {"DC_A": str(rng.randint(0, 9)), "DC_B": rng.choice(WORDS)}
    m.set(".yot.config", project_config(m))
    for pkg in m.pkgs:
        pre = f"{pkg}/"
        for i in range(rng.randint(1, 3)):
            m.set(f"{pre}s{i}.txt", text_lines(rng, rng.randint(1, 3), m))
        for i in range(rng.randint(1, 2)):
            m.set(f"{pre}inc/h{i}.h", text_lines(rng, 1, m))
        for i in range(rng.randint(0, 3)):
            m.set(f"{pre}data/d{i}.dat", text_lines(rng, 1, m))
        if rng.random() < 0.3:
            m.set(f"{pre}data/sub/e0.dat", text_lines(rng, 1, m))
        for i in range(rng.randint(0, 2)):
            m.set(f"{pre}m{i}.c", text_lines(rng, 1, m) + "#include h0.h\n")
    if "names" in kinds or "fwdname" in kinds:
        for pkg in m.pkgs:
            op_names(m, pkg)
    if "symlink" in kinds:
        for pkg in m.pkgs:
            if rng.random() < 0.5:
                op_symlink(m, pkg)
    # Pattern recipes: in a package, at the root, or both.
    where = rng.choice(["pkg", "root", "both"])
    if where in ("root", "both"):
        m.set("default.o.do", pattern_recipe_text("root", 0), True)
    if where in ("pkg", "both"):
        pkg = rng.choice(m.pkgs)
        m.set(f"{pkg}/default.o.do", pattern_recipe_text(pkg, 0), True)
    if "list" in kinds:
        for pkg in m.pkgs:
            if rng.random() < 0.4:
                op_list(m, pkg)
    n_targets = rng.randint(15, 24) if "big" in kinds and rng.random() < 0.3 else rng.randint(5, 12)
    names = list(TARGET_NAMES)
    rng.shuffle(names)
    m.unused_names = names[n_targets:]
    for name in names[:n_targets]:
        pkg = rng.choice(m.pkgs)
        spec = random_spec(m, pkg, name)
        m.write_recipe(m.recipe_path(pkg, name), spec, render_recipe(spec))
    return m


def random_spec(m: Model, pkg: str, name: str) -> RecipeSpec:
    rng = m.rng
    s = RecipeSpec(pkg=pkg, name=name, index=m.next_index)
    m.next_index += 1
    txt = m.sources(pkg, lambda r: ".txt" in r)
    if txt:
        s.srcs = rng.sample(txt, rng.randint(1, min(2, len(txt))))
    earlier = [sp for sp in m.specs.values() if sp.index < s.index]
    candidates = [label(sp.pkg, sp.name) for sp in earlier] + m.pattern_targets()
    if candidates and rng.random() < 0.8:
        s.needs = rng.sample(candidates, rng.randint(1, min(3, len(candidates))))
        s.need_style = rng.choice(["one", "one", "many", "submit"])
    if "forward" in m.kinds:
        lower = [label(sp.pkg, sp.name) for sp in earlier]
        if lower and rng.random() < 0.25:
            s.forwards = [rng.choice(lower)]
        hdrs = m.sources(pkg, lambda r: r.startswith("inc/"))
        if hdrs and rng.random() < 0.3:
            s.fwd_srcs = [rng.choice(hdrs)]
        s.read_fwd = rng.random() < 0.5
        if rng.random() < 0.2:
            s.fwd_glob = rng.choice(["inc/*.h", "inc/**"])
    if rng.random() < 0.4:
        s.glob = rng.choice(["data/*.dat", "data/**/*.dat"])
    if "config" in m.kinds or rng.random() < 0.5:
        if rng.random() < 0.5:
            key = rng.choice(CONFIG_KEYS)
            s.configs = [(key, rng.choice(["", "dflt", None]))]
    cfiles = m.sources(pkg, lambda r: r.endswith(".c") or r.endswith(".txt"))
    if cfiles and rng.random() < 0.3:
        s.includes = rng.choice(cfiles)
        s.include_style = rng.choice(["src", "depfile"])
    for mk, kind in (("FAIL", "fail"), ("SKIP", "skip"), ("EXEC", "exec")):
        if kind in m.kinds and rng.random() < 0.35:
            s.markers.append(mk)
    s.extra = rng.random() < 0.3
    if "ctx" in m.kinds and candidates and rng.random() < 0.3:
        s.ctx_needs = [(rng.choice(candidates), f"DC_C={rng.choice(['c1', 'c2'])}")]
    s.outshape = "outshape" in m.kinds and rng.random() < 0.3
    s.lbreak = "lbreak" in m.kinds and rng.random() < 0.2
    s.copy = "chmod" in m.kinds and rng.random() < 0.4
    if "vars" in m.kinds or "varr" in m.kinds:
        s.publish = rng.random() < 0.7
        reads = ["var"] * ("vars" in m.kinds) + ["var-r"] * ("varr" in m.kinds)
        if s.needs and s.need_style == "one" and rng.random() < 0.5:
            s.read_vars = rng.choice(reads)
    return s


# ---------------------------------------------------------------- operations


def mutate_text(m: Model, old: str, path: str) -> str:
    rng = m.rng
    lines = old.splitlines(keepends=True)
    r = rng.random()
    markers = [mk for mk, kind in (("FAIL", "fail"), ("SKIP", "skip"), ("EXEC", "exec"))
               if kind in m.kinds]
    present = [ln for ln in lines if ln.strip() in MARKERS]
    if present and r < 0.35:
        # Recover: take a marker out again.
        drop = rng.choice(present)
        lines.remove(drop)
    elif markers and r < 0.5:
        lines.insert(rng.randint(0, len(lines)), rng.choice(markers) + "\n")
    elif path.endswith(".c") or (path.endswith(".txt") and rng.random() < 0.2):
        hdr = f"h{rng.randint(0, 3)}.h"
        inc = f"#include {hdr}\n"
        if inc in lines and rng.random() < 0.5:
            lines.remove(inc)
        else:
            lines.insert(rng.randint(0, len(lines)), inc)
    elif lines and r < 0.7:
        lines[rng.randrange(len(lines))] = f"{m.fresh_word()} changed\n"
    elif lines and r < 0.8:
        lines.pop(rng.randrange(len(lines)))
    else:
        lines.append(f"{m.fresh_word()} added\n")
    new = "".join(lines)
    if new == old:
        new = old + f"{m.fresh_word()}\n"
    return new


def op_edit(m: Model) -> list[dict]:
    files = m.editable_files()
    if not files:
        return []
    path = m.rng.choice(files)
    op = dict(m.set(path, mutate_text(m, m.files[path].content, path)), kind="edit")
    if "mtime" in m.kinds and m.rng.random() < 0.5:
        # In place (same inode), and maybe with the old or a future
        # modification time, as archive tools and some editors leave them.
        op["how"] = m.rng.choice(["inplace", "keep-mtime", "future-mtime"])
    return [op]


def op_undo(m: Model) -> list[dict]:
    paths = [p for p, h in m.history.items() if h and p != ".yot.config"]
    if not paths:
        return []
    path = m.rng.choice(sorted(paths))
    versions = m.history[path]
    # Mostly the version just before, sometimes an older one.
    back = 1 if m.rng.random() < 0.7 else m.rng.randint(1, len(versions))
    old = versions[-back]
    if m.files.get(path) == old:
        return []
    return [dict(m.restore(path, old), kind="undo")]


def op_touch(m: Model) -> list[dict]:
    files = sorted(m.files)
    if not files:
        return []
    path = m.rng.choice(files)
    return [{"op": "touch", "path": path, "kind": "touch"}]


def op_add(m: Model) -> list[dict]:
    rng = m.rng
    pkg = rng.choice(m.pkgs)
    what = rng.choice(["dat", "dat", "h", "c", "txt"])
    n = rng.randint(0, 5)
    rel = {
        "dat": f"data/d{n}.dat" if rng.random() < 0.8 else f"data/sub/e{n}.dat",
        "h": f"inc/h{n}.h",
        "c": f"m{n}.c",
        "txt": f"s{n}.txt"
    }[what]
    path = f"{pkg}/{rel}"
    content = text_lines(rng, rng.randint(1, 2), m)
    if what == "c":
        content += f"#include h{rng.randint(0, 2)}.h\n"
    return [dict(m.set(path, content), kind="add")]


def op_symlink(m: Model, pkg: str | None = None) -> list[dict]:
    """A source or glob member that is a symbolic link to another file of
    the package, or an existing link pointed elsewhere."""
    rng = m.rng
    pkg = pkg or rng.choice(m.pkgs)
    pre = f"{pkg}/"
    targets = m.sources(pkg, lambda r: r.endswith((".txt", ".h", ".dat")))
    if not targets:
        return []
    to = rng.choice(targets)
    if rng.random() < 0.5:
        path, rel_to = f"{pre}s{rng.randint(3, 6)}.txt", to
    else:
        path = f"{pre}data/l{rng.randint(0, 2)}.dat"
        rel_to = os.path.relpath(to, "data")
    if f"{pre}{to}" == path:
        return []
    return [dict(m.set_link(path, rel_to), kind="symlink")]


def op_chmod(m: Model) -> list[dict]:
    """Flips the executable bit of a source or a recipe; the bytes stay."""
    files = [p for p in sorted(m.files) if m.files[p].link is None and p != ".yot.config"]
    if not files:
        return []
    path = m.rng.choice(files)
    f = m.files[path]
    return [dict(m.set(path, f.content, not f.exec), kind="chmod")]


DAMAGE = ("tree-cache", "hash-cache", "hash-cache-garbled", "out-link", "stamp", "buildinfo-cut",
          "buildinfo-deep", "blob", "trace")


def op_damage(m: Model) -> list[dict]:
    """Build state that goes missing or is cut short (a full disk, a user's
    rm -rf): the next build must still be right."""
    return [{"op": "damage", "kind": "damage", "what": m.rng.choice(DAMAGE),
             "pick": round(m.rng.random(), 3)}]


def op_names(m: Model, pkg: str | None = None) -> list[dict]:
    """A source with an awkward name."""
    pkg = pkg or m.rng.choice(m.pkgs)
    names = ODD_NAMES if "names" in m.kinds else ()
    names += FORWARD_NAMES if "fwdname" in m.kinds else ()
    if not names:
        return []
    path = f"{pkg}/{m.rng.choice(names)}"
    # Mostly the bytes of a file it could be mistaken for, if there is one.
    twin = m.files.get(path.removesuffix(" forward"))
    if twin is not None and twin.link is None and m.rng.random() < 0.7:
        return [dict(m.set(path, twin.content), kind="names")]
    return [dict(m.set(path, text_lines(m.rng, m.rng.randint(1, 2), m)), kind="names")]


def op_remove(m: Model) -> list[dict]:
    files = m.editable_files()
    if not files:
        return []
    path = m.rng.choice(files)
    return [dict(m.set(path, None), kind="remove")]


def op_recipe(m: Model) -> list[dict]:
    rng = m.rng
    r = rng.random()
    specs = sorted(m.specs.items())
    if r < 0.7 and specs:
        path, spec = rng.choice(specs)
        s = copy.deepcopy(spec)
        change = rng.choice(["salt", "srcs", "needs", "glob", "config", "style", "extra",
                             "markers", "includes", "comment", "ctx", "outshape", "lbreak"])
        if change == "salt":
            s.salt += 1
        elif change == "srcs":
            avail = m.sources(s.pkg, lambda x: ".txt" in x)
            if s.srcs and rng.random() < 0.4:
                s.srcs.pop()
            elif avail:
                s.srcs.append(rng.choice(avail))
        elif change == "needs":
            lower = [label(sp.pkg, sp.name) for sp in m.specs.values() if sp.index < s.index]
            lower += m.pattern_targets()
            if s.needs and rng.random() < 0.4:
                s.needs.pop(rng.randrange(len(s.needs)))
            elif lower:
                n = rng.choice(lower)
                if n not in s.needs:
                    s.needs.append(n)
        elif change == "glob":
            s.glob = "" if s.glob else rng.choice(["data/*.dat", "data/**/*.dat"])
        elif change == "config":
            s.configs = [] if s.configs else [(rng.choice(CONFIG_KEYS), rng.choice(["", "d2", None]))]
        elif change == "style":
            s.need_style = rng.choice(["one", "many", "submit"])
            s.include_style = rng.choice(["src", "depfile"])
        elif change == "extra":
            s.extra = not s.extra
        elif change == "markers":
            allowed = [mk for mk, k in (("FAIL", "fail"), ("SKIP", "skip"), ("EXEC", "exec"))
                       if k in m.kinds]
            if allowed:
                mk = rng.choice(allowed)
                if mk in s.markers:
                    s.markers.remove(mk)
                else:
                    s.markers.append(mk)
        elif change == "ctx" and "ctx" in m.kinds:
            lower = [label(sp.pkg, sp.name) for sp in m.specs.values() if sp.index < s.index]
            lower += m.pattern_targets()
            if s.ctx_needs:
                s.ctx_needs = []
            elif lower:
                s.ctx_needs = [(rng.choice(lower), f"DC_C={rng.choice(['c1', 'c2', 'c3'])}")]
        elif change == "outshape" and "outshape" in m.kinds:
            s.outshape = not s.outshape
        elif change == "lbreak" and "lbreak" in m.kinds:
            s.lbreak = not s.lbreak
        elif change == "includes":
            cfiles = m.sources(s.pkg, lambda x: x.endswith(".c") or x.endswith(".txt"))
            s.includes = "" if (s.includes or not cfiles) else rng.choice(cfiles)
        text = render_recipe(s)
        if change == "comment":
            text = text.replace("set -e\n", f"set -e\n# note {m.fresh_word()}\n", 1)
        return [dict(m.write_recipe(path, s, text), kind="recipe")]
    if r < 0.85 and m.unused_names:
        # A new target, and maybe an existing recipe that needs it.
        name = m.unused_names.pop(0)
        pkg = rng.choice(m.pkgs)
        spec = random_spec(m, pkg, name)
        ops = [dict(m.write_recipe(m.recipe_path(pkg, name), spec, render_recipe(spec)),
                    kind="recipe")]
        return ops
    if specs:
        path, spec = rng.choice(specs)
        return [dict(m.set(path, None), kind="recipe")]
    return []


def op_pattern(m: Model) -> list[dict]:
    """Adds or removes a pattern recipe at the root or in a package, which
    moves where the .o targets' recipe resolves, or edits one."""
    rng = m.rng
    if rng.random() < 0.2:
        # A recipe directory searched in every package (and at the root):
        # adding or dropping it moves resolution as much as a new file does.
        m.recipe_dirs = [] if getattr(m, "recipe_dirs", []) else ["rules"]
        return [dict(m.set(".yot.config", project_config(m)), kind="pattern")]
    where = rng.choice([""] + m.pkgs)
    if rng.random() < 0.4:
        where = f"{where}/rules" if where else "rules"
    path = f"{where}/default.o.do" if where else "default.o.do"
    if path in m.files and rng.random() < 0.5:
        return [dict(m.set(path, None), kind="pattern")]
    return [dict(m.set(path, pattern_recipe_text(where or "root", rng.randint(0, 3)), True),
                 kind="pattern")]


def op_list(m: Model, pkg: str | None = None) -> list[dict]:
    """Writes or removes a package's list.do, which adds the names it prints
    (pattern targets of the package, now and then one without a recipe) to
    what //... builds."""
    rng = m.rng
    pkg = pkg or rng.choice(m.pkgs)
    path = f"{pkg}/list.do"
    if path in m.files and rng.random() < 0.3:
        return [dict(m.set(path, None), kind="list")]
    names = [split_label(t)[1] for t in m.pattern_targets() if split_label(t)[0] == pkg]
    names = rng.sample(names, rng.randint(0, len(names)))
    if rng.random() < 0.1:
        names.append("nosuch")
    return [dict(m.set(path, list_recipe_text(sorted(names)), True), kind="list")]


def op_config(m: Model) -> list[dict]:
    rng = m.rng
    d = m.config_defaults
    key = rng.choice(CONFIG_KEYS)
    if key in d and rng.random() < 0.3:
        del d[key]
    else:
        d[key] = rng.choice(["0", "1", "2", "dflt"] + list(WORDS[:3]))
    return [dict(m.set(".yot.config", project_config(m)), kind="config")]


def pick_targets(m: Model, max_n: int = 3) -> list[str]:
    rng = m.rng
    exact = m.exact_targets()
    pats = m.pattern_targets()
    pool = exact + pats
    if not pool:
        return []
    r = rng.random()
    if r < 0.15:
        return ["//..."]
    if r < 0.3:
        return exact or pool
    return sorted(set(rng.sample(pool, rng.randint(1, min(max_n, len(pool))))))


def build_flags(m: Model) -> list[str]:
    rng = m.rng
    flags = []
    if "force" in m.kinds:
        r = rng.random()
        if r < 0.12:
            flags.append("-f")
        elif r < 0.2:
            flags.append("-F")
    if "jobs" in m.kinds:
        r = rng.random()
        if r < 0.25:
            flags.append("-j1")
        elif r < 0.5:
            flags.append("-j2")
    return flags


def build_env(m: Model) -> dict:
    """Configuration values set in the environment of a build (they come
    before the project's defaults and after -c contexts)."""
    if "env" not in m.kinds or m.rng.random() < 0.7:
        return {}
    return {m.rng.choice(CONFIG_KEYS): m.rng.choice(["e1", "e2", "1"])}


def op_build(m: Model) -> list[dict]:
    targets = pick_targets(m)
    if not targets:
        return []
    op = {
        "op": "build",
        "kind": "build",
        "targets": targets,
        "flags": build_flags(m),
        "stale": "stale" in m.kinds and m.rng.random() < 0.5,
        "noop": "noop" in m.kinds,
    }
    env = build_env(m)
    if env:
        op["env"] = env
    if "cwdlink" in m.kinds and m.rng.random() < 0.3:
        op["via_link"] = True
    return [op]


def op_kill(m: Model) -> list[dict]:
    targets = pick_targets(m)
    if not targets:
        return []
    return [{
        "op": "kill",
        "kind": "kill",
        "targets": targets,
        "flags": build_flags(m),
        "delay": round(m.rng.uniform(0.0, 1.0), 3),
    }]


def op_concurrent(m: Model) -> list[dict]:
    a = pick_targets(m)
    b = pick_targets(m)
    if not a or not b:
        return []
    # Without -f, both must succeed where the clean build does; a -f build
    # may take another's dependencies away mid-run, so then only an ok
    # build is held to its outputs. Both may force: forced builds race with
    # each other's reuse, and what they leave must hold for later builds.
    second = build_flags(m)
    if m.rng.random() < 0.5:
        second = [f for f in second if f.startswith("-j")]
    return [{
        "op": "concurrent",
        "kind": "concurrent",
        "builds": [{"targets": a, "flags": build_flags(m)}, {"targets": b, "flags": second}],
    }]


def op_race(m: Model) -> list[dict]:
    """A build while a file changes under it."""
    targets = pick_targets(m)
    edits = embedded_edits(m, 1)
    if not targets or not edits:
        return []
    return [{
        "op": "race",
        "kind": "race",
        "targets": targets,
        "flags": [f for f in build_flags(m) if f.startswith("-j")],
        "edit": edits[0],
        "delay": round(m.rng.uniform(0.0, 0.8), 3),
    }]


def embedded_edits(m: Model, n: int) -> list[dict]:
    """File changes carried inside a compound operation."""
    edits = []
    for _ in range(n):
        for x in (op_edit(m) if m.rng.random() < 0.8 else op_add(m)):
            x = dict(x)
            x.pop("kind", None)
            edits.append(x)
    return edits


def rebuild_targets(m: Model, pushed: list[str]) -> list[str]:
    """Mostly what was pushed, so that the restore has something to give."""
    return pushed if m.rng.random() < 0.6 else (pick_targets(m) or pushed)


def op_snapshot(m: Model) -> list[dict]:
    """Snapshot push, changes, then a restore and a build. One operation:
    a pushed snapshot left lying around would be restored by every later
    build that finds a request without records."""
    targets = pick_targets(m)
    if not targets:
        return []
    return [{
        "op": "snapshot",
        "kind": "snapshot",
        "targets": targets,
        "edits": embedded_edits(m, m.rng.randint(0, 2)),
        "mode": m.rng.choice(["auto", "pull", "fresh"]),
        "rebuild": rebuild_targets(m, targets),
    }]


def op_rcache(m: Model) -> list[dict]:
    """rcache push (and a snapshot for the fresh checkout to start from),
    changes, then a build of a fresh checkout through the remote cache."""
    targets = pick_targets(m)
    if not targets:
        return []
    return [{
        "op": "rcache",
        "kind": "rcache",
        "targets": targets,
        "edits": embedded_edits(m, m.rng.randint(0, 2)),
        "rebuild": rebuild_targets(m, targets),
    }]


def op_watch(m: Model) -> list[dict]:
    targets = pick_targets(m)
    if not targets or "//..." in targets:
        return []
    edits = embedded_edits(m, m.rng.randint(1, 3))
    for e in edits:
        e["after"] = round(m.rng.uniform(0.0, 0.6), 3)
    if not edits:
        return []
    return [{"op": "watch", "kind": "watch", "targets": targets, "edits": edits}]


# kind -> (weight, generator). Builds come from op_build between the others.
GENERATORS = {
    "edit": (10, op_edit),
    "undo": (5, op_undo),
    "touch": (2, op_touch),
    "add": (3, op_add),
    "remove": (2, op_remove),
    "recipe": (4, op_recipe),
    "pattern": (2, op_pattern),
    "list": (1, op_list),
    "config": (2, op_config),
    "symlink": (2, op_symlink),
    "race": (2, op_race),
    "chmod": (2, op_chmod),
    "names": (2, op_names),
    "fwdname": (2, op_names),
    "damage": (2, op_damage),
    "kill": (2, op_kill),
    "concurrent": (2, op_concurrent),
    "snapshot": (1, op_snapshot),
    "rcache": (1, op_rcache),
    "watch": (1, op_watch),
}


def initial_files(m: Model) -> dict:
    return {p: ({"link": f.link} if f.link is not None else {"content": f.content, "exec": f.exec})
            for p, f in sorted(m.files.items())}


def generate(seed: int, kinds: set[str], steps: int, weights: dict | None = None) -> dict:
    """A whole case: the initial project and its operations. weights
    overrides how often each kind of change is drawn."""
    rng = random.Random(seed)
    m = generate_project(rng, kinds)
    case = {"seed": seed, "kinds": sorted(kinds), "files": initial_files(m), "ops": []}
    m.history.clear()
    ops = case["ops"]
    ops += op_build(m)
    weighted = [((weights or {}).get(k, w), g) for k, (w, g) in GENERATORS.items() if k in kinds]
    total = sum(w for w, _ in weighted)
    while len(ops) < steps:
        # About one build per two changes.
        if rng.random() < 0.4 or not weighted:
            ops += op_build(m)
            continue
        x = rng.uniform(0, total)
        for w, g in weighted:
            x -= w
            if x <= 0:
                ops += g(m)
                break
    ops += op_build(m)
    return case
