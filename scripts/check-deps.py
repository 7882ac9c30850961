#!/usr/bin/env python3
"""Fails when the build needs a library that scripts/install-deps.sh does not bring.

A package installed by hand on a developer's machine hides a gap in the install list until a fresh
machine stops at CMake's configure. This check reads what the build asks for (pkg-config modules,
CMake packages, required programs), finds the Debian package that provides each on this machine,
and requires it to be one the install list names or pulls in through its dependencies. It reads
only dpkg's database and the tree: no network, a few seconds.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MULTIARCH = "x86_64-linux-gnu"

# CMake packages found by CMake's own Find modules, with a file the package's -dev package ships.
MODULE_MARKERS = {
    "OpenSSL": ["/usr/include/openssl/ssl.h"],
    "CURL": [f"/usr/include/{MULTIARCH}/curl/curl.h", "/usr/include/curl/curl.h"],
    "GTest": ["/usr/include/gtest/gtest.h"],
    "benchmark": ["/usr/include/benchmark/benchmark.h"],
}
# Provided by CMake itself or by the toolchain.
BUILTIN = {"Threads", "PkgConfig", "GoogleTest"}


def listed_packages():
    """The packages install-deps.sh installs for the build and the tests (its PACKAGES array)."""
    text = open(os.path.join(ROOT, "scripts", "install-deps.sh"), encoding="utf-8").read()
    block = re.search(r"^PACKAGES=\((.*?)^\)", text, re.S | re.M)
    if not block:
        sys.exit("check-deps: no PACKAGES=( ... ) list in scripts/install-deps.sh")
    names = []
    for line in block.group(1).splitlines():
        line = line.split("#", 1)[0]
        names += [w for w in line.split() if re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", w)]
    return names


def installed_closure(roots):
    """Every installed package reachable from roots through Depends and Pre-Depends."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Provides}\t${Depends}, ${Pre-Depends}\n"],
        capture_output=True, text=True, check=True).stdout
    deps, providers = {}, {}
    for row in out.splitlines():
        name, status, provides, depends = (row.split("\t") + ["", "", ""])[:4]
        if not status.startswith("ii"):
            continue
        deps[name] = depends
        for p in provides.split(","):
            p = p.strip().split(" ")[0]
            if p:
                providers.setdefault(p, []).append(name)

    def resolve(word):
        word = word.strip().split(" ")[0].split(":")[0]
        if not word:
            return []
        return ([word] if word in deps else []) + providers.get(word, [])

    seen, todo = set(), [r for r in roots if r in deps]
    while todo:
        pkg = todo.pop()
        if pkg in seen:
            continue
        seen.add(pkg)
        for group in deps.get(pkg, "").split(","):
            for alt in group.split("|"):
                todo += [p for p in resolve(alt) if p not in seen]
    return seen


def cmake_sources():
    skip = ("/build/", "/node_modules/", "/.git/")
    for pattern in ("**/CMakeLists.txt", "**/*.cmake"):
        for path in glob.glob(os.path.join(ROOT, pattern), recursive=True):
            if not any(s in path for s in skip):
                yield path


def required_things():
    """(kind, name, where) for each pkg-config module, CMake package and program the build requires."""
    things = set()
    for path in cmake_sources():
        text = open(path, encoding="utf-8").read()
        where = os.path.relpath(path, ROOT)
        for args in re.findall(r"pkg_check_modules\(([^)]*)\)", text):
            words = args.split()[1:]
            for w in words:
                if w not in ("REQUIRED", "IMPORTED_TARGET", "GLOBAL", "QUIET", "NO_CMAKE_PATH",
                             "NO_CMAKE_ENVIRONMENT_PATH"):
                    things.add(("pkg-config module", re.split(r"[<>=]", w)[0], where))
        for args in re.findall(r"find_package\(([^)]*)\)", text):
            words = args.split()
            if words and words[0] not in BUILTIN and "QUIET" not in words:
                things.add(("CMake package", words[0], where))
        for args in re.findall(r"find_program\(([^)]*)\)", text):
            words = args.split()
            if "REQUIRED" in words and len(words) > 1:
                # A search confined to named folders asks for the program there, not on the PATH.
                if "NO_DEFAULT_PATH" in words and "PATHS" in words:
                    things.add(("program", os.path.join(words[words.index("PATHS") + 1], words[1]), where))
                else:
                    things.add(("program", words[1], where))
    return sorted(things)


def provider_file(kind, name):
    """A file on this machine that satisfies the requirement, or None when nothing does."""
    if kind == "pkg-config module":
        r = subprocess.run(["pkg-config", "--path", name], capture_output=True, text=True)
        return r.stdout.strip() or None
    if kind == "program":
        if os.path.isabs(name):
            return name if os.access(name, os.X_OK) else None
        return shutil.which(name)
    for base in (f"/usr/lib/{MULTIARCH}/cmake", "/usr/lib/cmake", "/usr/share/cmake", "/usr/share"):
        for d in glob.glob(f"{base}/{name}*") + glob.glob(f"{base}/{name.lower()}*"):
            for cfg in (f"{name}Config.cmake", f"{name.lower()}-config.cmake"):
                if os.path.isfile(os.path.join(d, cfg)):
                    return os.path.join(d, cfg)
    for marker in MODULE_MARKERS.get(name, []):
        if os.path.isfile(marker):
            return marker
    return None


def owners(paths):
    """The package owning each path (or its resolved target), asked of dpkg in one call."""
    candidates = sorted({c for p in paths for c in (p, os.path.realpath(p))})
    out = subprocess.run(["dpkg-query", "-S"] + candidates, capture_output=True, text=True).stdout
    owned = {}
    for line in out.splitlines():
        pkgs, _, path = line.partition(": ")
        owned[path.strip()] = pkgs.split(",")[0].split(":")[0].strip()
    return {p: owned.get(p) or owned.get(os.path.realpath(p)) for p in paths}


def main():
    closure = installed_closure(listed_packages())
    faults = []
    found = [(kind, name, where, provider_file(kind, name)) for kind, name, where in required_things()]
    owner = owners([path for *_, path in found if path])
    for kind, name, where, path in found:
        if path is None:
            faults.append(f"{kind} {name} (required by {where}) is not on this machine: "
                          "no package in scripts/install-deps.sh provides it")
            continue
        pkg = owner[path]
        if pkg is None:
            faults.append(f"{kind} {name} (required by {where}) comes from {path}, "
                          "which no Debian package owns: install it through scripts/install-deps.sh")
        elif pkg not in closure:
            faults.append(f"{kind} {name} (required by {where}) comes from package {pkg}, "
                          "which scripts/install-deps.sh neither lists nor pulls in: add it to the list")
    for f in faults:
        print(f"check-deps: {f}", file=sys.stderr)
    if faults:
        sys.exit(1)


if __name__ == "__main__":
    main()
