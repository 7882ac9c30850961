#!/usr/bin/env python3
"""The product's sides and what each may link, checked and written out from the build's own
target graph (build/<preset>/includes.json, which cmake/includes.cmake writes at configure).

Every folder of the tree is on one side (VENDRAL_SIDE_FOLDERS in the top-level CMakeLists.txt,
the longest matching folder wins) and each side may link only the sides VENDRAL_SIDE_LINKS
names for it: the core daemon and the desktop client share only what is on the shared side, so
neither drags the other's internals in. Tests and fuzzers may link the test tools as well.
Configure runs the check and fails on a wrong link; the page docs/packages.md is this script's
output, and a test compares the two:

    check-sides.py --manifest build/ci/includes.json               # exit 1 on a wrong link
    check-sides.py --manifest build/ci/includes.json --markdown    # the page, on stdout
"""

import argparse
import json
import re
import sys

TOOLS = "tools"


def load(path):
    with open(path, encoding="utf-8") as f:
        m = json.load(f)
    targets = {t["name"]: t for t in m["targets"]}
    folders = sorted(m["sides"]["folders"].items(), key=lambda kv: len(kv[0]), reverse=True)
    links = {side: set(may) for side, may in m["sides"]["links"].items()}
    return targets, folders, links, list(m["sides"]["links"])


def side_of(folders, rel_dir):
    for folder, side in folders:
        if rel_dir == folder or rel_dir.startswith(folder + "/"):
            return side
    return None


def is_test(t):
    """Test executables, fuzzers, test fixtures and the packages that only group end-to-end tests."""
    return t.get("test", False) or re.search(r"(^|_)e2e(_|$)", t["name"]) is not None


def check(targets, folders, links):
    errors = []
    for name, t in targets.items():
        side = side_of(folders, t["dir"])
        if side is None:
            errors.append(f"{t['dir']}: {name} is in a folder that VENDRAL_SIDE_FOLDERS puts on no side")
            continue
        may = set(links.get(side, ()))
        if is_test(t):
            may.add(TOOLS)
        for dep in t["deps"]:
            if dep not in targets:
                continue
            dep_side = side_of(folders, targets[dep]["dir"])
            if dep_side in may:
                continue
            allowed = " and ".join(s for s in links if s in may)
            errors.append(f"{t['dir']}: {name} ({side}) links {dep} ({dep_side}, {targets[dep]['dir']}); "
                          f"a {side} target may link only {allowed} targets")
    return errors


def markdown(targets, folders, links, order):
    out = [
        "# Packages and what they may link",
        "",
        "Generated from the build's own target graph; do not edit. After changing a package's",
        "`DEPS` or the sides in the top-level `CMakeLists.txt`, write it again with",
        "",
        "    cmake --preset ci && python3 scripts/check-sides.py --manifest build/ci/includes.json --markdown > docs/packages.md",
        "",
        "(the test `scripts.CheckSides.WrongLinksFailTheCheck` fails while it differs). Why the sides are",
        "as they are: docs/layout.md, \"Sides\".",
        "",
        "## Sides",
        "",
        "Configure fails when a target links a target of a side its own may not link",
        "(`scripts/check-sides.py`); tests and fuzzers may link the tools as well. What a target may",
        "include follows from what it links (docs/layout.md, \"The include allow-list\").",
        "",
        "| side | folders | may link |",
        "|---|---|---|",
    ]
    by_side = {}
    for folder, side in sorted(folders):
        by_side.setdefault(side, []).append(f"`{folder}/`")
    for side in order:
        out.append(f"| {side} | {', '.join(by_side.get(side, []))} | "
                   f"{', '.join(s for s in order if s in links[side])} |")
    out += ["", "## Packages", "",
            "Each library of the tree with the tree's libraries it links itself (its `DEPS`); it may",
            "include from these, from what they link in turn and from outside the tree.", ""]
    for side in order:
        rows = [t for t in targets.values()
                if t["library"] and not is_test(t) and side_of(folders, t["dir"]) == side]
        if not rows:
            continue
        out += [f"### {side}", "", "| package | folder | links |", "|---|---|---|"]
        for t in sorted(rows, key=lambda t: (t["dir"], t["name"])):
            deps = [d for d in t["deps"] if d in targets]
            shown = ", ".join(f"`{d}`" for d in sorted(deps)) or "—"
            out.append(f"| `{t['name']}` | `{t['dir']}/` | {shown} |")
        out.append("")
    return "\n".join(out).rstrip("\n") + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--markdown", action="store_true")
    a = ap.parse_args()
    targets, folders, links, order = load(a.manifest)
    if a.markdown:
        sys.stdout.write(markdown(targets, folders, links, order))
        return 0
    errors = check(targets, folders, links)
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
