"""What a project's targets are and what each needs, read from its files
alone (so a replayed or shrunk sequence needs nothing but its files): the
exact recipes name the targets a wildcard finds, and the generated recipes
name every dependency as a literal label.
"""

from __future__ import annotations

import re

from recipes import list_names, recipe_target_deps, split_label


def exact_targets(files: dict) -> list[str]:
    out = []
    for path in sorted(files):
        if not path.endswith(".do"):
            continue
        d, _, base = path.rpartition("/")
        name = base[:-3]
        if name == "list":
            out += [f"//{d}:{n}" for n in list_names(files[path].get("content", ""))]
            continue
        if name.startswith("default") or "." in name:
            continue
        out.append(f"//{d}:{name}")
    return sorted(set(out))


def expand(files: dict, targets: list[str]) -> list[str]:
    out = []
    for t in targets:
        out += exact_targets(files) if t == "//..." else [t]
    return sorted(set(out))


def recipe_of(files: dict, lbl: str) -> str | None:
    """The .do file a label resolves to (exact, then default.SUFFIX.do up
    the package's ancestors; the generator writes no other kinds)."""
    pkg, name = split_label(lbl)
    exact = f"{pkg}/{name}.do" if pkg else f"{name}.do"
    if exact in files:
        return exact
    if "." in name:
        suffix = name[name.index("."):]
        parts = pkg.split("/") if pkg else []
        while True:
            d = "/".join(parts)
            p = f"{d}/default{suffix}.do" if d else f"default{suffix}.do"
            if p in files:
                return p
            if not parts:
                break
            parts.pop()
    return None


def deps_of(files: dict, lbl: str) -> list[str]:
    r = recipe_of(files, lbl)
    if r is None:
        return []
    return recipe_target_deps(files[r]["content"], split_label(lbl)[0])


def closure(files: dict, labels: list[str]) -> list[str]:
    seen, stack = set(), list(labels)
    while stack:
        t = stack.pop()
        if t in seen:
            continue
        seen.add(t)
        stack += deps_of(files, t)
    return sorted(seen)


def ctx_shared(files: dict) -> set[str]:
    """Targets some recipe needs with -c KEY=VAL, and everything below them
    (a context passes down to what they need): their one output is shared
    with their requests in other contexts."""
    out = set()
    for path, f in files.items():
        if path.endswith(".do") and "content" in f:
            pkg = path.rpartition("/")[0]
            for m in re.finditer(r"yot need -c \S+ (\S+)\)", f["content"]):
                lbl = m.group(1)
                out.add(lbl if lbl.startswith("//") else f"//{pkg}{lbl}")
    return set(closure(files, sorted(out)))
