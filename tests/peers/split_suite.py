"""A Python suite whose long cases run as a CTest test of their own, beside the rest: CMake registers the script twice,
the second time with an option on its command line. Each run loads only its own cases, so that neither runs nor
reports as skipped the other's, and a case added to the suite runs in exactly one of them. A skip that a run still
shows is then a case that could not run on this machine.

At the end of the suite's module,

    load_tests = split_suite.by_option("--slow", ConnectorSlowTest)

makes unittest.main load the cases of ConnectorSlowTest when --slow is on the command line and every other case of
the module when it is not. Cases named on unittest's own command line run whatever the option."""

import sys
import unittest


def by_option(option, *classes):
    """unittest's load_tests hook for a module: the cases of classes (and of their subclasses) with option in
    sys.argv, every other case without it."""
    def load_tests(loader, tests, pattern):
        with_option = option in sys.argv
        return loader.suiteClass(case for case in _cases(tests) if isinstance(case, classes) == with_option)
    return load_tests


def _cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from _cases(test)
        else:
            yield test
