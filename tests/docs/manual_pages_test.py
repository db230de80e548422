#!/usr/bin/env python3
"""The manual pages against the code: every configuration key the agent reads is listed on a page, every key a page
lists is read, the example configuration uses only listed keys, and groff formats each page without a warning.

  manual_pages_test.py <source dir> <build dir>

The keys are taken from the agent's sources, not from a list kept beside them: every text literal of the form
"Section/Name" (a key as the readers pass it) or "/Name" (a key in a section that another key names, as
"Updater/Section" does) is a key the agent reads.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
BUILD = os.path.abspath(sys.argv.pop(1))
PAGES = os.path.join(SOURCE, "docs", "man")
# The pages that list keys, and the heading under which they do.
KEY_PAGES = ("agent.conf.5", "quelt32.ini.5")
KEY_HEADING = "SECTIONS AND KEYS"
# A section whose name another key gives: the page writes it in italics, the code builds it at run time.
ANY_SECTION = "*"

KEY_LITERAL = re.compile(r'"([A-Za-z]*)/([A-Z][A-Za-z0-9]*)"')
SECTION_LINE = re.compile(r'^\.SS\s+"?\[(.+?)\]"?\s*$')


def code_keys():
    """(section, name) of every key literal in the agent's sources; section ANY_SECTION for "/Name"."""
    keys = {}
    for path in sorted(glob.glob(os.path.join(SOURCE, "agent", "*.cpp")) +
                       glob.glob(os.path.join(SOURCE, "agent", "*.h"))):
        with open(path, encoding="utf-8") as source:
            for number, line in enumerate(source, 1):
                if line.lstrip().startswith("//"):
                    continue
                for section, name in KEY_LITERAL.findall(line):
                    where = "%s:%d" % (os.path.relpath(path, SOURCE), number)
                    keys.setdefault((section or ANY_SECTION, name), where)
    return keys


def page_keys(page):
    """(section, name) of every key the page lists: a ".TP" whose tag is ".B Name" under a ".SS [Section]"."""
    keys = set()
    with open(os.path.join(PAGES, page), encoding="utf-8") as text:
        lines = text.read().splitlines()
    in_keys = False
    section = None
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            in_keys = line[3:].strip().strip('"') == KEY_HEADING
            section = None
            continue
        if not in_keys:
            continue
        match = SECTION_LINE.match(line)
        if match:
            name = match.group(1)
            section = ANY_SECTION if name.startswith("\\fI") else name
            continue
        if line == ".TP" and section and i + 1 < len(lines) and lines[i + 1].startswith(".B "):
            keys.add((section, lines[i + 1][3:].strip()))
    return keys


def listed_keys():
    keys = {}
    for page in KEY_PAGES:
        for key in page_keys(page):
            keys[key] = page
    return keys


def example_keys(path):
    """(section, name) of every parameter of an example configuration in the agent's syntax."""
    keys = set()
    section = None
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = re.split(r"[#;]", line, maxsplit=1)[0].strip()
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip()
            elif "=" in line:
                keys.add((section, line.split("=", 1)[0].strip()))
    return keys


def spelt(key):
    return "%s/%s" % key if key[0] != ANY_SECTION else "[<section>]/%s" % key[1]


class ManualPagesTest(unittest.TestCase):
    def test_every_key_the_agent_reads_is_listed_and_every_listed_key_is_read(self):
        in_code = code_keys()
        listed = listed_keys()
        self.assertTrue(in_code, "no key found in the agent's sources: the pattern no longer fits how keys are read")
        unlisted = ["%s (%s)" % (spelt(key), where) for key, where in sorted(in_code.items()) if key not in listed]
        unread = ["%s (%s)" % (spelt(key), page) for key, page in sorted(listed.items()) if key not in in_code]
        self.assertEqual({"read but not listed": [], "listed but not read": []},
                         {"read but not listed": unlisted, "listed but not read": unread},
                         "the keys under '%s' of %s" % (KEY_HEADING, ", ".join(KEY_PAGES)))

    def test_the_example_configuration_uses_only_listed_keys(self):
        listed = page_keys("agent.conf.5")
        used = example_keys(os.path.join(SOURCE, "examples", "agent.conf"))
        self.assertTrue(used)
        self.assertEqual([], sorted(spelt(key) for key in used if key not in listed))

    def test_groff_formats_every_page_without_a_warning(self):
        groff = shutil.which("groff")
        self.assertIsNotNone(groff, "groff is missing: scripts/deps installs it")
        pages = sorted(glob.glob(os.path.join(PAGES, "*.[1-8]")))
        self.assertTrue(pages)
        for page in pages:
            with self.subTest(page=os.path.basename(page)):
                run = subprocess.run([groff, "-man", "-ww", "-z", page], capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual((0, ""), (run.returncode, run.stderr))

    def test_install_puts_the_binary_the_pages_and_the_examples_in_place(self):
        with tempfile.TemporaryDirectory() as prefix:
            run = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual(0, run.returncode, run.stdout + run.stderr)
            installed = sorted(os.path.relpath(os.path.join(top, name), prefix)
                               for top, _, names in os.walk(prefix) for name in names)
            self.assertEqual(["sbin/quelt-agent", "share/doc/quelt-agent/examples/agent.conf",
                              "share/doc/quelt-agent/examples/quelt-agent.service",
                              "share/man/man5/agent.conf.5", "share/man/man5/quelt32.ini.5",
                              "share/man/man8/quelt-agent.8"], installed)
            self.assertTrue(os.access(os.path.join(prefix, "sbin", "quelt-agent"), os.X_OK))


if __name__ == "__main__":
    unittest.main(verbosity=2)
