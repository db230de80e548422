#!/usr/bin/env python3
"""scripts/test_summary.py on the JUnit file of a ctest run: every case that could not run is listed with its reason,
and nothing else is; a suite split between two CTest tests (tests/peers/split_suite.py) runs each case in exactly
one of them and reports none of the other's as skipped.
Usage: test_summary_test.py <source root>."""

import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest
from xml.sax.saxutils import escape

ROOT = None

# A suite split by an option, with one skip of each kind that only the machine decides.
SPLIT_SUITE = textwrap.dedent('''\
    import sys
    import unittest
    import split_suite


    class Quick(unittest.TestCase):
        def test_runs(self):
            pass

        def test_needs_a_device(self):
            self.skipTest("needs /dev/nonexistent")


    class Long(unittest.TestCase):
        def test_runs(self):
            pass

        @unittest.skipUnless(False, "needs a FUSE device")
        def test_needs_fuse(self):
            pass


    @unittest.skipUnless(False, "needs mount namespaces")
    class LongHidden(unittest.TestCase):
        def test_hides(self):
            pass


    class LongHiddenChild(LongHidden):
        pass


    load_tests = split_suite.by_option("--long", Long, LongHidden)

    if __name__ == "__main__":
        unittest.main(argv=[sys.argv[0]], verbosity=2)
    ''')


def testcase(name, output, status="run", skipped=False):
    """One <testcase> as ctest --output-junit writes it."""
    return '<testcase name="%s" status="%s">%s<system-out>%s</system-out></testcase>' % (
        name, status, '<skipped message="Skipped"/>' if skipped else "", escape(output))


def summary(*testcases):
    """The lines that test_summary.py prints for a JUnit file of the test cases."""
    with tempfile.NamedTemporaryFile("w", suffix=".xml") as junit:
        junit.write('<?xml version="1.0"?><testsuite>%s</testsuite>' % "".join(testcases))
        junit.flush()
        run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test_summary.py"), junit.name],
                             capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError("test_summary.py exited with %d:\n%s" % (run.returncode, run.stderr))
    return [line for line in run.stdout.splitlines() if line]


GTEST_SKIP_OUTPUT = """[ RUN      ] Pool.descriptor_limit
pool_test.cpp:42: Skipped
RLIMIT_NOFILE cannot be lowered
under this sanitizer
[  SKIPPED ] Pool.descriptor_limit (3 ms)
[ RUN      ] Pool.grows
[       OK ] Pool.grows (1 ms)
"""
GTEST_HANG_OUTPUT = """[ RUN      ] Pool.grows
[       OK ] Pool.grows (1 ms)
[ RUN      ] Pool.hangs
"""
PYTHON_OUTPUT = """test_a (__main__.Suite.test_a) ... ok
test_b (__main__.Suite.test_b) ... skipped 'needs root'
"""
PYTHON_ALL_SKIPPED = """test_a (__main__.Hidden.test_a) ... skipped 'needs mount namespaces'

Ran 1 test in 0.001s

OK (skipped=1)
"""


class SummaryTest(unittest.TestCase):
    def test_every_skip_is_listed_with_its_reason_and_the_hung_case_of_a_failed_test(self):
        # (test cases of the JUnit file, lines printed)
        cases = [
            ("nothing skipped", [testcase("t", "[ RUN      ] A.b\n[       OK ] A.b (1 ms)\n")],
             ["Skipped cases: 0"]),
            ("GoogleTest skip with a reason over two lines", [testcase("pool_test", GTEST_SKIP_OUTPUT)],
             ["Skipped cases: 1",
              "  pool_test: Pool.descriptor_limit: RLIMIT_NOFILE cannot be lowered under this sanitizer"]),
            ("Python case skipped in a test that passed", [testcase("suite_py", PYTHON_OUTPUT)],
             ["Skipped cases: 1", "  suite_py: Suite.test_b: needs root"]),
            # unittest quotes a reason with an apostrophe in double quotes.
            ("Python skip whose reason has an apostrophe",
             [testcase("suite_py", "test_c (__main__.Suite.test_c) ... skipped \"the agent's sockets refuse\"\n")],
             ["Skipped cases: 1", "  suite_py: Suite.test_c: the agent's sockets refuse"]),
            ("a suite that exited with the skip code names its cases' reasons",
             [testcase("hidden_py", PYTHON_ALL_SKIPPED, status="notrun", skipped=True)],
             ["Skipped cases: 1", "  hidden_py: Hidden.test_a: needs mount namespaces"]),
            ("a test skipped without case lines shows its last line",
             [testcase("whole", "no mount namespaces here\n", status="notrun", skipped=True)],
             ["Skipped cases: 1", "  whole: (the whole test): no mount namespaces here"]),
            ("a failed test names the case that never ended", [testcase("pool_test", GTEST_HANG_OUTPUT, "fail")],
             ["Skipped cases: 0", "Cases that started and never ended (hung until the time limit, or crashed):",
              "  pool_test: Pool.hangs"]),
        ]
        for name, testcases, expected in cases:
            with self.subTest(name):
                self.assertEqual(expected, summary(*testcases))


class SplitSuiteTest(unittest.TestCase):
    CASE = re.compile(r"^(test\w*) \(__main__\.(\S+)\) \.\.\. (\w+)")

    def run_half(self, directory, *options):
        """(cases that ran, the run's whole output) of the split suite with the options."""
        run = subprocess.run([sys.executable, os.path.join(directory, "split_test.py")] + list(options),
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests", "peers")))
        self.assertEqual(0, run.returncode, run.stderr)
        ran = {m.group(2) for m in map(self.CASE.match, run.stderr.splitlines()) if m and m.group(3) == "ok"}
        return ran, run.stderr

    def test_each_case_runs_in_one_half_and_only_machine_skips_reach_the_summary(self):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "split_test.py"), "w") as f:
                f.write(SPLIT_SUITE)
            quick_ran, quick_output = self.run_half(directory)
            long_ran, long_output = self.run_half(directory, "--long")
        self.assertEqual({"Quick.test_runs"}, quick_ran)
        self.assertEqual({"Long.test_runs"}, long_ran)
        self.assertEqual(["Skipped cases: 4",
                          "  quick_py: Quick.test_needs_a_device: needs /dev/nonexistent",
                          "  long_py: Long.test_needs_fuse: needs a FUSE device",
                          "  long_py: LongHidden.test_hides: needs mount namespaces",
                          "  long_py: LongHiddenChild.test_hides: needs mount namespaces"],
                         summary(testcase("quick_py", quick_output), testcase("long_py", long_output)))


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main(verbosity=2)
