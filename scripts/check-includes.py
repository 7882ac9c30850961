#!/usr/bin/env python3
"""Checks that a build target includes only what it may: its own folder, the folders of the
targets it links (directly or through them) and headers from outside the tree (the standard
library, the system, Debian's packages, generated code).

The build runs it for every target (cmake/includes.cmake writes the manifest it reads), so a
wrong include fails the build of that target on the first build after the edit:

    check-includes.py --manifest build/ci/includes.json --target vendral_connection_link \
                      [--stamp FILE [--depfile FILE]] [--extra FILE]...

--depfile writes every file the check read, so that the build runs it again when any of them
changes: a header of another package that the target's sources reach is checked as part of
the target, and an edit to it must be re-checked there, not only in its own package.

--extra checks more files as if they belonged to the target (the check's own test uses it).
Exit status 0 when every include is allowed; 1 with one line per wrong include otherwise.
"""

import argparse
import json
import os
import re
import sys

# Any spelling the preprocessor takes: indented, "# include", <...> or "...".
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def load(manifest_path):
    with open(manifest_path, encoding="utf-8") as f:
        m = json.load(f)
    root = os.path.realpath(m["source_dir"])
    targets = {t["name"]: t for t in m["targets"]}
    return root, targets


def closure(targets, name):
    """The target and every target of the tree it links, through the others."""
    seen, todo = set(), [name]
    while todo:
        t = todo.pop()
        if t in seen or t not in targets:
            continue
        seen.add(t)
        todo.extend(targets[t]["deps"])
    return seen


def owner_dirs(targets):
    """Every folder that holds a target, longest first, for finding a header's package."""
    return sorted({t["dir"] for t in targets.values()}, key=len, reverse=True)


def owner_of(rel_dir, dirs):
    for d in dirs:
        if rel_dir == d or rel_dir.startswith(d + "/"):
            return d
    return None


def resolve(root, including_file, kind, path):
    """The tree's file an include names, relative to the root; None for anything outside it."""
    candidates = []
    if kind == '"':
        candidates.append(os.path.join(os.path.dirname(including_file), path))
    candidates.append(os.path.join(root, path))
    for c in candidates:
        c = os.path.realpath(c)
        if os.path.isfile(c) and c.startswith(root + os.sep):
            return os.path.relpath(c, root)
    return None


def stems_by_dir(targets):
    """For each folder, the names (without extension) of its targets' sources."""
    out = {}
    for t in targets.values():
        for src in t["sources"]:
            d, n = os.path.split(src)
            out.setdefault(d, set()).add(os.path.splitext(n)[0])
    return out


def check(root, targets, name, extra=(), read=None):
    """Every wrong include of the target's sources, of the headers named like them, and of the
    header-only files (no source of the same name in their folder) that these reach: a header-only
    helper is checked as part of each target that includes it, so its users must link what it
    names. Every file opened is added to `read` when it is given."""
    target = targets[name]
    reach = closure(targets, name)
    allowed = {targets[t]["dir"] for t in reach}
    dirs = owner_dirs(targets)
    stems = stems_by_dir(targets)
    own_stems = {os.path.splitext(os.path.basename(s))[0] for s in target["sources"]}

    def paired(rel):
        d, n = os.path.split(rel)
        return os.path.splitext(n)[0] in stems.get(d, ())

    todo = [os.path.join(root, s) for s in target["sources"]]
    folder = os.path.join(root, target["dir"])
    try:
        todo += [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                 if n.endswith(".h") and os.path.splitext(n)[0] in own_stems]
    except OSError:
        pass
    todo += list(extra)
    seen = set(todo)
    errors = []
    while todo:
        f = todo.pop(0)
        try:
            with open(f, encoding="utf-8", errors="replace") as fh:
                lines = fh.readlines()
        except OSError:
            continue
        if read is not None:
            read.append(f)
        for lineno, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            rel = resolve(root, f, m.group(1), m.group(2))
            if rel is None:
                continue
            pkg = owner_of(os.path.dirname(rel), dirs)
            if pkg is not None and pkg not in allowed:
                shown = os.path.relpath(f, root) if f.startswith(root + os.sep) else f
                errors.append(f"{shown}:{lineno}: {name} includes {rel}, from {pkg}, "
                              f"which is not among its dependencies")
                continue
            full = os.path.join(root, rel)
            if rel.endswith(".h") and not paired(rel) and full not in seen:
                seen.add(full)
                todo.append(full)
    return errors


def write_depfile(path, stamp, files):
    """A Makefile-style rule, as ninja reads it: the stamp depends on every file read."""
    def esc(p):
        return os.path.abspath(p).replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(esc(stamp) + ":")
        for f in sorted(set(files)):
            fh.write(" \\\n  " + esc(f))
        fh.write("\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--stamp")
    ap.add_argument("--depfile")
    ap.add_argument("--extra", action="append", default=[])
    a = ap.parse_args()
    root, targets = load(a.manifest)
    if a.target not in targets:
        print(f"check-includes: no target {a.target} in {a.manifest}", file=sys.stderr)
        return 2
    read = []
    errors = check(root, targets, a.target, [os.path.realpath(e) for e in a.extra], read)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        if a.stamp and os.path.exists(a.stamp):
            os.remove(a.stamp)
        return 1
    if a.stamp:
        if a.depfile:
            write_depfile(a.depfile, a.stamp, read)
        with open(a.stamp, "w", encoding="utf-8"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
