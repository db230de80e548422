#!/usr/bin/env python3
"""Prints what CTest's own summary hides, from the JUnit file of a ctest run (--output-junit).

CTest runs each GoogleTest executable and each Python suite as one test, so a case skipped inside one that passes
shows only in its output, and a test that timed out shows only as failed. This lists every skipped case by name with
its reason, then the count, and for every failed test the cases that started and never ended: the one that hung when
the test ran out of time, or the one that crashed.

Usage: test_summary.py <junit file>"""

import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)$")
GTEST_SKIP_AT = re.compile(r"^(\S+:\d+): Skipped$")
GTEST_END = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)$")
# unittest's verbose line: "test_name (__main__.Class.test_name) ... skipped 'reason'", the reason in double quotes
# when it holds an apostrophe.
PYTHON_SKIP = re.compile(r"""^\w+ \((?:__main__\.)?(\S+)\) \.\.\. skipped (['"])(.*)\2$""")


def gtest_cases(output):
    """(skipped cases with their reasons, cases that started and never ended) of a GoogleTest executable's output."""
    skipped, started = [], []
    case, location, reason = None, None, None
    for line in output.splitlines():
        if GTEST_RUN.match(line):
            case, location, reason = GTEST_RUN.match(line).group(1), None, None
            started.append(case)
            continue
        end = GTEST_END.match(line)
        if end and end.group(2) == case:
            if end.group(1) == "SKIPPED":
                skipped.append((case, " ".join(reason) if reason else "no reason given, at " + location))
            started.remove(case)
            case = None
        elif case and GTEST_SKIP_AT.match(line):
            location, reason = GTEST_SKIP_AT.match(line).group(1), []
        elif reason is not None and line.strip():
            reason.append(line.strip())
    return skipped, started


def python_skips(output):
    return [(m.group(1), m.group(3)) for m in map(PYTHON_SKIP.match, output.splitlines()) if m]


def last_line(output):
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no output"


def main(junit_path):
    skipped, unfinished = [], []
    for test in ElementTree.parse(junit_path).getroot().iter("testcase"):
        name, output = test.get("name"), test.findtext("system-out") or ""
        gtest_skipped, started = gtest_cases(output)
        cases_skipped = [(name, case, reason) for case, reason in gtest_skipped + python_skips(output)]
        if test.get("status") == "notrun" and test.find("skipped") is not None:
            # A suite that could run none of its cases here exits with CTest's skip code: its cases say why.
            skipped += cases_skipped or [(name, "(the whole test)", last_line(output))]
            continue
        skipped += cases_skipped
        if test.get("status") == "fail":
            unfinished += [(name, case) for case in started]
    print("\nSkipped cases: %d" % len(skipped))
    for test, case, reason in skipped:
        print("  %s: %s: %s" % (test, case, reason))
    if unfinished:
        print("Cases that started and never ended (hung until the time limit, or crashed):")
        for test, case in unfinished:
            print("  %s: %s" % (test, case))


if __name__ == "__main__":
    main(sys.argv[1])
