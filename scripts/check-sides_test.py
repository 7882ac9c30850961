#!/usr/bin/env python3
"""The sides' check, tried with the build's own target graph: each link across the sides that
the layers forbid fails it with the targets named, the tree as it stands passes, and the page of
packages is what the check writes.  Usage: check-sides_test.py <manifest> [<docs/packages.md>]"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-sides.py")
MANIFEST = None
PAGE = None


def run_check(manifest, *args):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "includes.json")
        with open(path, "w", encoding="utf-8") as fh:
            json.dump(manifest, fh)
        p = subprocess.run([sys.executable, CHECK, "--manifest", path, *args],
                           capture_output=True, text=True)
        return p.returncode, p.stdout, p.stderr


class Sides(unittest.TestCase):
    def setUp(self):
        with open(MANIFEST, encoding="utf-8") as fh:
            self.manifest = json.load(fh)
        self.names = {t["name"] for t in self.manifest["targets"]}

    def with_link(self, target, dep):
        m = copy.deepcopy(self.manifest)
        for t in m["targets"]:
            if t["name"] == target:
                t["deps"].append(dep)
        return m

    def test_the_tree_passes(self):
        rc, _, err = run_check(self.manifest)
        self.assertEqual(rc, 0, err)

    def test_links_across_the_sides_fail(self):
        cases = [
            ("the client's speed on the TUN adapter", "pellora_speed", "vendral_tun", "client", "daemon"),
            ("a client test on the daemon's crypto", "pellora_saas_test", "vendral_crypto", "client", "daemon"),
            ("the cloud session on the daemon's STUN", "saascli", "vendral_stun", "client", "daemon"),
            ("a shared package on the daemon", "shared_stun", "vendral_kcp", "shared", "daemon"),
            ("a shared package on the client", "shared_keys", "pellora_models", "shared", "client"),
            ("the daemon on the client", "vendral_core", "pellora_models", "daemon", "client"),
            ("a client library on the test tools", "pellora_models", "vendral_testsupport", "client", "tools"),
        ]
        for name, target, dep, side, dep_side in cases:
            with self.subTest(name):
                self.assertIn(target, self.names)
                self.assertIn(dep, self.names)
                rc, _, err = run_check(self.with_link(target, dep))
                self.assertEqual(rc, 1, err)
                self.assertIn(f"{target} ({side}) links {dep} ({dep_side},", err)

    def test_a_folder_on_no_side_fails(self):
        m = copy.deepcopy(self.manifest)
        m["targets"].append({"name": "stray", "dir": "elsewhere/stray", "library": True, "test": False,
                             "sources": [], "deps": ["base"]})
        rc, _, err = run_check(m)
        self.assertEqual(rc, 1, err)
        self.assertIn("elsewhere/stray: stray is in a folder that VENDRAL_SIDE_FOLDERS puts on no side", err)

    @unittest.skipIf(len(sys.argv) < 3, "no page named")
    def test_the_page_shows_the_build(self):
        rc, out, err = run_check(self.manifest, "--markdown")
        self.assertEqual(rc, 0, err)
        with open(PAGE, encoding="utf-8") as fh:
            page = fh.read()
        self.assertEqual(page, out, "docs/packages.md differs from the build: write it again with "
                         "python3 scripts/check-sides.py --manifest build/ci/includes.json --markdown > docs/packages.md")


if __name__ == "__main__":
    MANIFEST = sys.argv[1]
    PAGE = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(verbosity=2, argv=sys.argv[:1])
