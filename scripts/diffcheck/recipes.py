"""The recipes of generated projects: /bin/sh scripts whose output is a pure
function of what they declare to yot (sources, globs, dependency outputs,
configuration values), so that a clean build is the oracle of every
incremental one. Each dependency they need or forward is written as a
literal label, which is how the checker finds what a target needs
(`recipe_target_deps`).
"""

from __future__ import annotations

import dataclasses
import re
import shlex


def label(pkg: str, name: str) -> str:
    return f"//{pkg}:{name}"


def split_label(lbl: str) -> tuple[str, str]:
    m = re.fullmatch(r"//([^:]*):(.+)", lbl)
    if not m:
        raise ValueError(f"bad label {lbl!r}")
    return m.group(1), m.group(2)



@dataclasses.dataclass
class RecipeSpec:
    """What an exact recipe declares and how it builds its out.txt."""
    pkg: str
    name: str
    index: int  # position in the dependency order: needs only lower ones
    salt: int = 0
    srcs: list = dataclasses.field(default_factory=list)  # package-relative
    needs: list = dataclasses.field(default_factory=list)  # labels
    need_style: str = "one"  # one | many (one `yot need` call) | submit
    forwards: list = dataclasses.field(default_factory=list)  # labels
    fwd_srcs: list = dataclasses.field(default_factory=list)  # package-relative
    read_fwd: bool = False  # read the sources its dependencies forward
    fwd_glob: str = ""  # a package-relative pattern it forwards (forward-src-glob)
    publish: bool = False  # writes yot.vars
    read_vars: str = ""  # "" | "var" | "var-r": reads what its dependencies publish
    glob: str = ""  # package-relative pattern
    configs: list = dataclasses.field(default_factory=list)  # (key, default)
    includes: str = ""  # package-relative file whose #include lines are followed
    include_style: str = "src"  # src | depfile
    markers: list = dataclasses.field(default_factory=list)  # FAIL / SKIP / EXEC
    extra: bool = False  # a second output file in a subdirectory
    ctx_needs: list = dataclasses.field(default_factory=list)  # (label, KEY=VAL)
    outshape: bool = False  # a symbolic link and an empty directory in the output
    copy: bool = False  # copies its first source with cp, which keeps its mode
    lbreak: bool = False  # passes arguments holding a line break, which must be refused


# What a recipe of the lbreak kind writes when yot took an argument that
# holds a line break: never right, whatever a clean build says.
LBREAK_ACCEPTED = "line break accepted by"

PRELUDE = r"""#!/bin/sh
# diffcheck recipe: {what}
set -e
o="$YOT_OUT/out.txt"
# dump DIR: every file of a dependency's output, in name order.
dump() {{
  if [ -z "$1" ]; then echo "(skipped)"; return 0; fi
  (cd "$1" && find . \( -type f -o -type l \) | LC_ALL=C sort | while IFS= read -r p; do
    if [ -x "$p" ]; then echo "== $p (x)"; else echo "== $p"; fi
    cat "$p"
  done)
}}
# fwd DIR: the sources a dependency forwards, read where they live.
fwd() {{
  if [ -n "$1" ] && [ -f "$1/fwd.list" ]; then
    while IFS= read -r p; do echo "== fwd $p"; cat "$YOT_ROOT/$p"; done < "$1/fwd.list"
  fi
}}
"""


def include_block(var: str, pkg_expr: str, style: str) -> str:
    """Shell that copies file $var into $o, inlining `#include NAME` lines
    from the package's inc/ directory."""
    if style == "depfile":
        return f"""deps=""
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    "#include "*) h=${{line#"#include "}}; echo "== inc $h" >> "$o"
      cat "$YOT_ROOT/{pkg_expr}inc/$h" >> "$o"
      deps="$deps $(printf '%s' "$YOT_ROOT/{pkg_expr}inc/$h" | sed 's/[ \\]/\\\\&/g')";;
    *) echo "$line" >> "$o";;
  esac
done < "${var}"
echo "out:$deps" > "$YOT_TMP/deps.d"
yot src-depfile "$YOT_TMP/deps.d"
"""
    return f"""while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    "#include "*) h=${{line#"#include "}}; hp=$(yot src "inc/$h"); echo "== inc $h" >> "$o"
      cat "$hp" >> "$o";;
    *) echo "$line" >> "$o";;
  esac
done < "${var}"
"""


# The output directories `yot need` printed, one a line (an empty one for a
# dependency that skipped), taken one at a time as $d.
EACH_DIR = 'printf "%s\\n" "$ds" | while IFS= read -r d; do dump "$d"'


def render_recipe(s: RecipeSpec) -> str:
    out = [PRELUDE.format(what=label(s.pkg, s.name))]
    out.append(f'echo "target {label(s.pkg, s.name)} v{s.salt}" > "$o"\n')
    first_src = None
    for i, src in enumerate(s.srcs):
        out.append(f'f{i}=$(yot src {shlex.quote(src)})\n'
                   f'printf "%s\\n" {shlex.quote("== src " + src)} >> "$o"; cat "$f{i}" >> "$o"\n')
        if first_src is None:
            first_src = f"f{i}"
    if s.includes:
        out.append(f"inc=$(yot src {shlex.quote(s.includes)})\n")
        pkg_expr = f"{s.pkg}/" if s.pkg else ""
        out.append(include_block("inc", pkg_expr, s.include_style))
    if s.glob:
        out.append(f"gs=$(yot src-glob '{s.glob}')\n"
                   'printf "%s\\n" "$gs" | while IFS= read -r g; do [ -n "$g" ] || continue\n'
                   '  echo "== glob ${g##*/}"; cat "$g"; done >> "$o"\n')
    for key, default in s.configs:
        arg = f"{key}={default}" if default is not None else key
        out.append(f'v=$(yot config-get {arg}); echo "config {key}=$v" >> "$o"\n')
    if s.needs:
        if s.need_style == "many" and len(s.needs) > 1:
            out.append(f"ds=$(yot need {' '.join(s.needs)})\n" + EACH_DIR)
            out.append('; fwd "$d"' if s.read_fwd else "")
            out.append('; done >> "$o"\n')
        elif s.need_style == "submit":
            ids = []
            for i, n in enumerate(s.needs):
                out.append(f"i{i}=$(yot need-submit {n})\n")
                ids.append(f"$i{i}")
            out.append(f"ds=$(yot need-await {' '.join(ids)})\n" + EACH_DIR)
            out.append('; fwd "$d"' if s.read_fwd else "")
            out.append('; done >> "$o"\n')
        else:
            for n in s.needs:
                out.append(f'd=$(yot need {n}); echo "== need {n}" >> "$o"; dump "$d" >> "$o"\n')
                if s.read_fwd:
                    out.append('fwd "$d" >> "$o"\n')
                if s.read_vars == "var":
                    out.append(f'v=$(yot var {n} LINES); echo "var {n} LINES=$v" >> "$o"\n')
                elif s.read_vars == "var-r":
                    out.append(f'v=$(yot var -r {n} NAMES); echo "var -r {n} NAMES=$v" >> "$o"\n')
    for n, kv in s.ctx_needs:
        out.append(f'd=$(yot need -c {kv} {n}); echo "== need -c {kv} {n}" >> "$o"; '
                   'dump "$d" >> "$o"\n')
    for n in s.forwards:
        out.append(
            f'd=$(yot forward {n}); echo "== forward {n}" >> "$o"; dump "$d" >> "$o"\n')
    if s.fwd_srcs or s.fwd_glob:
        # fwd.list names what this target forwards, for dependents to read
        # where it lives (they do not declare it: the forward does).
        out.append(': > "$YOT_OUT/fwd.list"\n')
    if s.fwd_srcs:
        lines = []
        for src in s.fwd_srcs:
            rel = f"{s.pkg}/{src}" if s.pkg else src
            out.append(f"yot forward-src {shlex.quote(src)}\n")
            lines.append(shlex.quote(rel))
        out.append("printf '%s\\n' " + " ".join(lines) + ' >> "$YOT_OUT/fwd.list"\n')
    if s.fwd_glob:
        out.append(f"fg=$(yot forward-src-glob {shlex.quote(s.fwd_glob)})\n"
                   'printf "%s\\n" "$fg" | while IFS= read -r g; do [ -n "$g" ] || continue\n'
                   '  echo "${g#"$YOT_ROOT/"}"; done >> "$YOT_OUT/fwd.list"\n')
    if s.publish:
        # NAMES lists this target and, in need order, what its dependencies
        # publish: a recursive read then depends on nothing but the graph.
        out.append(f'printf "LINES: %s\\nNAMES: %s\\n" "$(wc -l < "$o" | tr -d " ")" '
                   f'{shlex.quote(label(s.pkg, s.name))} > "$YOT_OUT/yot.vars"\n')
    if s.extra:
        out.append('mkdir -p "$YOT_OUT/meta"; wc -l < "$o" | tr -d " " > "$YOT_OUT/meta/lines"\n')
    if s.copy and s.srcs:
        out.append('cp "$f0" "$YOT_OUT/copy.txt"\n')
    if s.outshape:
        out.append('ln -s out.txt "$YOT_OUT/alias"; mkdir -p "$YOT_OUT/empty/deeper"\n')
        if first_src:
            # A link out of the output to a source: stored as the file it
            # led to when the recipe ended, whatever the source becomes.
            out.append(f'ln -s "${first_src}" "$YOT_OUT/srclink"\n')
    if s.lbreak:
        # Each argument's first line names something real, so a client that
        # splits the line would be answered for it.
        name = shlex.quote(s.srcs[0]) if s.srcs else "x"
        out.append(f'r=refused\n'
                   f'if yot src "$(printf "%s\\nx" {name})" >/dev/null 2>&1; then r="{LBREAK_ACCEPTED} src"; fi\n'
                   f'if yot config-get "$(printf "DC_A=d\\nx")" >/dev/null 2>&1; then '
                   f'r="{LBREAK_ACCEPTED} config-get"; fi\n'
                   'echo "line break: $r" >> "$o"\n')
    if first_src:
        if "FAIL" in s.markers:
            out.append(f'if grep -q FAIL "${first_src}"; then echo "FAIL marker" >&2; exit 1; fi\n')
        if "EXEC" in s.markers:
            out.append(f'if grep -q EXEC "${first_src}"; then chmod +x "$o"; fi\n')
        if "SKIP" in s.markers:
            out.append(f'if grep -q SKIP "${first_src}"; then yot skip; exit 0; fi\n')
    return "".join(out)


def pattern_recipe_text(where: str, salt: int) -> str:
    """default.o.do: builds NAME.o from NAME.c of the target's package."""
    return (PRELUDE.format(what=f"pattern recipe {where}/default.o.do") +
            f'echo "compiled $YOT_T_STEM v{salt}" > "$o"\n'
            'c=$(yot src "$YOT_T_STEM.c")\n' + include_block("c", "", "src"))


def list_recipe_text(names: list[str]) -> str:
    """list.do: the names it prints become targets of its package for a
    wildcard."""
    return ("#!/bin/sh\n# diffcheck list: the targets of this package that have no recipe "
            "of their own\nprintf '%s\\n' " + " ".join(shlex.quote(n) for n in names) + "\n")


def list_names(text: str) -> list[str]:
    m = re.search(r"^printf '%s\\n' (.*)$", text, re.M)
    return shlex.split(m.group(1)) if m else []


def recipe_target_deps(text: str, pkg: str) -> list[str]:
    """The labels a generated recipe needs or forwards, resolved."""
    deps = []
    for m in re.finditer(r"yot (?:need|need-submit|forward) ([^)\n]+)\)", text):
        for word in m.group(1).split():
            if word.startswith("//"):
                deps.append(word)
            elif word.startswith(":"):
                deps.append(f"//{pkg}{word}")
    return deps
