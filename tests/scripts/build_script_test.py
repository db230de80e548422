#!/usr/bin/env python3
"""scripts/build with a relative QUELT_BUILD_DIR: the compiled system paths are absolute, inside the build tree, and
the fake scanner and update script are set up as in the default build. Only configures and builds those two.
Usage: build_script_test.py <source root>."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = None


class RelativeBuildDirTest(unittest.TestCase):
    def test_a_relative_build_dir_gives_absolute_paths_and_the_fake_peers(self):
        with tempfile.TemporaryDirectory() as temp:
            env = dict(os.environ, QUELT_BUILD_DIR="build-rel", QUELT_SANITIZE="OFF")
            done = subprocess.run([os.path.join(ROOT, "scripts", "build"), "--target", "fake_escan", "fake_update"],
                                  cwd=temp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=600)
            self.assertEqual(0, done.returncode, done.stdout)
            build = os.path.join(os.path.realpath(temp), "build-rel")
            with open(os.path.join(build, "generated", "quelt_paths.h")) as file:
                paths = dict(re.findall(r'#define (QUELT_\w+) "([^"]*)"', file.read()))
            sysroot = build + "/sysroot/"
            expected = {
                "QUELT_AGENT_CONF": sysroot + "etc/quelt/agent.conf",
                "QUELT_COMMON_INI": sysroot + "etc/quelt/quelt32.ini",
                "QUELT_UPDATE_SCRIPT": sysroot + "opt/quelt/update.pl",
                "QUELT_ESCAN": sysroot + "opt/quelt/quelt-escan",
                "QUELT_VAR_DIR": sysroot + "var/quelt",
                "QUELT_METACONFIG_DIR": sysroot + "opt/quelt/agent/",
            }
            self.assertEqual(expected, paths)
            for installed in (expected["QUELT_ESCAN"], expected["QUELT_UPDATE_SCRIPT"]):
                with self.subTest(installed):
                    self.assertTrue(os.access(installed, os.X_OK), installed)
            self.assertTrue(os.path.isdir(expected["QUELT_VAR_DIR"] + "/run"))


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main(verbosity=2)
