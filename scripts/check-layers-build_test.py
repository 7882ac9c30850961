#!/usr/bin/env python3
"""The layer checks as a developer meets them, in a scratch project of three packages built with
the tree's own cmake/includes.cmake: an edit to a header that another package's sources reach is
refused by the next incremental build of that package, and a link across the sides is refused at
configure however it is spelt.  Usage: check-layers-build_test.py <source dir>"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(scratch LANGUAGES CXX)
include_directories(${{PROJECT_SOURCE_DIR}})
include(cmake/includes.cmake)
set(VENDRAL_SIDE_FOLDERS low:shared high:daemon other:client)
set(VENDRAL_SIDE_LINKS shared:shared daemon:shared,daemon client:shared,client)
add_subdirectory(low)
add_subdirectory(other)
add_subdirectory(high)
{extra}
vendral_check_includes()
"""

FILES = {
    "low/CMakeLists.txt": "add_library(low STATIC low.cc)\n",
    "other/CMakeLists.txt": "add_library(other STATIC other.cc)\n",
    "high/CMakeLists.txt": "add_library(high STATIC high.cc)\ntarget_link_libraries(high PRIVATE low)\n",
    "low/low.h": "#pragma once\nint Low();\n",
    "low/low.cc": '#include "low/low.h"\nint Low() { return 1; }\n',
    # Header-only: checked as part of each package that includes it.
    "low/endian.h": "#pragma once\ninline int Swap(int v) { return v; }\n",
    "other/names.h": "#pragma once\ninline int Names() { return 2; }\n",
    "other/other.cc": '#include "other/names.h"\nint Other() { return Names(); }\n',
    "high/high.cc": '#include "low/endian.h"\n#include "low/low.h"\nint High() { return Swap(Low()); }\n',
}


class Scratch:
    def __init__(self, extra=""):
        self.dir = tempfile.mkdtemp(prefix="layers-")
        for link in ("cmake", "scripts"):
            os.symlink(os.path.join(SOURCE, link), os.path.join(self.dir, link))
        self.write("CMakeLists.txt", PROJECT.format(extra=extra))
        for path, text in FILES.items():
            self.write(path, text)

    def write(self, path, text):
        full = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as fh:
            fh.write(text)

    def run(self, *cmd):
        return subprocess.run(cmd, cwd=self.dir, capture_output=True, text=True)

    def configure(self):
        return self.run("cmake", "-G", "Ninja", "-S", ".", "-B", "build")

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Layers(unittest.TestCase):
    def test_an_edit_to_a_header_reached_from_another_package_is_checked_again(self):
        s = Scratch()
        self.addCleanup(s.close)
        p = s.configure()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        p = s.run("ninja", "-C", "build", "high")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        s.write("low/endian.h", FILES["low/endian.h"] + '#include "other/names.h"\n')
        p = s.run("ninja", "-C", "build", "high")
        self.assertNotEqual(p.returncode, 0, "the incremental build took the wrong include")
        self.assertIn("high includes other/names.h, from other, which is not among its dependencies",
                      p.stdout + p.stderr)

    def test_links_across_the_sides_are_refused_however_spelt(self):
        cases = [
            ("plain", "target_link_libraries(other PRIVATE high)"),
            ("build interface", "target_link_libraries(other PRIVATE $<BUILD_INTERFACE:high>)"),
            ("target file", "target_link_libraries(other PRIVATE $<TARGET_FILE:high>)"),
            ("nested", "target_link_libraries(other PRIVATE $<$<BOOL:1>:$<BUILD_INTERFACE:high>>)"),
        ]
        for name, extra in cases:
            with self.subTest(name):
                s = Scratch(extra)
                self.addCleanup(s.close)
                p = s.configure()
                self.assertNotEqual(p.returncode, 0, p.stdout)
                self.assertIn("other (client) links high (daemon, high)", p.stderr)


if __name__ == "__main__":
    SOURCE = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
