#!/usr/bin/env python3
"""The include allow-list, tried with the build's own manifest: each way of writing an include
that the layers forbid fails the check of the connection layer's link part, and what it may
include passes.  Usage: check-includes_test.py <manifest>"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-includes.py")
MANIFEST = None
TARGET = "vendral_connection_link"


def run_check(text, target=TARGET):
    with tempfile.TemporaryDirectory() as d:
        f = os.path.join(d, "extra.cc")
        with open(f, "w", encoding="utf-8") as fh:
            fh.write(text)
        p = subprocess.run([sys.executable, CHECK, "--manifest", MANIFEST, "--target", target,
                            "--extra", f], capture_output=True, text=True)
        return p.returncode, p.stderr


class AllowList(unittest.TestCase):
    def test_forbidden_forms_fail(self):
        cases = [
            ("angle brackets from the root", "#include <p2p-vendral/relay/server.h>\n", "p2p-vendral/relay"),
            ("indented", '  #include "p2p-vendral/relay/server.h"\n', "p2p-vendral/relay"),
            ("space after the hash", '# include "p2p-vendral/relay/server.h"\n', "p2p-vendral/relay"),
            ("a folder no deny-list named", '#include "p2p-vendral/tun/setup.h"\n', "p2p-vendral/tun"),
            ("the layer above", '#include "p2p-vendral/connection/manager.h"\n', "p2p-vendral/connection"),
        ]
        for name, text, folder in cases:
            with self.subTest(name):
                rc, err = run_check(text)
                self.assertEqual(rc, 1, err)
                self.assertIn(f"from {folder},", err)
                self.assertIn("not among its dependencies", err)

    def test_allowed_includes_pass(self):
        text = ("#include <vector>\n#include <sodium.h>\n"
                '#include "p2p-vendral/connection/link/session.h"\n'
                '#include "p2p-vendral/transport/mux/mux.h"\n#include "base/sync.h"\n')
        rc, err = run_check(text)
        self.assertEqual(rc, 0, err)

    def test_a_test_may_include_its_test_dependencies_only(self):
        rc, err = run_check('#include "tests/support/eventually.h"\n', TARGET + "_test")
        self.assertEqual(rc, 0, err)
        rc, err = run_check('#include "p2p-vendral/core/controller.h"\n', TARGET + "_test")
        self.assertEqual(rc, 1, err)


if __name__ == "__main__":
    MANIFEST = sys.argv.pop(1)
    unittest.main(verbosity=2)
