#!/usr/bin/env python3
"""Runs only the cases of a Python suite whose names contain a pattern, whatever the suite passes to unittest.

  one_case.py <pattern> <suite.py> <the suite's own arguments...>

The suites read their arguments from sys.argv and hand unittest a command line of their own, so a case's name
cannot follow them. This runs the suite as its own main module and adds "-k <pattern>" to the command line it gives
unittest (unittest's substring match of "module.Class.test_name"). A suite split in two by an option still loads
only its half: give the option as CTest does.
"""

import os
import runpy
import sys
import unittest


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    pattern, suite = sys.argv[1], os.path.abspath(sys.argv[2])
    plain_init = unittest.TestProgram.__init__

    def init_with_pattern(self, *args, **kwargs):
        argv = kwargs.get("argv") or sys.argv
        kwargs["argv"] = list(argv[:1]) + ["-k", pattern] + list(argv[1:])
        plain_init(self, *args, **kwargs)

    unittest.TestProgram.__init__ = init_with_pattern
    sys.argv = [suite] + sys.argv[3:]
    sys.path.insert(0, os.path.dirname(suite))
    runpy.run_path(suite, run_name="__main__")


if __name__ == "__main__":
    main()
