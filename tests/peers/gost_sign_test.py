#!/usr/bin/env python3
"""Checks gost_sign.py: its signatures against its own verifier and against the agent's C++ check, C++ signatures
against its verifier, and its key files against the agent's key-file readers (through signature_tool).

    gost_sign_test.py SIGNATURE_TOOL
"""

import gzip
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gost_sign  # noqa: E402

TOOL = None


def tool(*args):
    result = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


def words_args(*numbers):
    return ["%x" % w for n in numbers for w in gost_sign.to_words(n)]


def digits(value):
    return "".join("%08X" % w for w in gost_sign.to_words(value))


class CurveTest(unittest.TestCase):
    def test_base_point_has_the_group_order(self):
        self.assertIsNone(gost_sign.point_mul(gost_sign.Q, gost_sign.G))
        self.assertEqual(gost_sign.point_mul(gost_sign.Q + 1, gost_sign.G), gost_sign.G)

    def test_private_numbers_that_are_zero_modulo_q_give_no_key(self):
        self.assertIsNone(gost_sign.public_of(0))
        self.assertIsNone(gost_sign.public_of(gost_sign.Q))
        self.assertEqual(gost_sign.public_of(5), gost_sign.point_mul(5, gost_sign.G))


class SignatureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pair = gost_sign.KeyPair.generate()

    def test_own_signatures_verify_and_every_change_is_refused(self):
        e = random.Random(3410).getrandbits(256)
        r, s = gost_sign.sign(self.pair.d, e)
        q = gost_sign.Q
        self.assertTrue(gost_sign.verify(e, r, s, self.pair.public))
        cases = [
            ("hash + 1", e + 1, r, s),
            ("r + 1", e, r + 1, s),
            ("s + 1", e, r, s + 1),
            ("r = 0", e, 0, s),
            ("s = q", e, r, q),
            ("other key", e, r, s, gost_sign.public_of(7)),
        ]
        for name, *args in cases:
            public = args[3] if len(args) > 3 else self.pair.public
            with self.subTest(name):
                self.assertFalse(gost_sign.verify(args[0], args[1], args[2], public))

    def test_hash_zero_modulo_q_is_signed_as_one(self):
        r, s = gost_sign.sign(self.pair.d, gost_sign.Q)
        self.assertTrue(gost_sign.verify(1, r, s, self.pair.public))


class AgainstTheAgentTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.private = os.path.join(self.dir.name, "server.pri")
        self.public = os.path.join(self.dir.name, "server.pub")
        self.assertEqual(gost_sign.main(["keygen", self.private, self.public]), 0)
        self.pair = gost_sign.load_private(self.private)

    def tearDown(self):
        self.dir.cleanup()

    def test_agent_reads_both_key_files_as_written(self):
        x, y = self.pair.public
        self.assertEqual(tool("private", self.private),
                         (0, "kind 2\nid %s\nd %s\nx %s\ny %s\n" % (self.pair.key_id, digits(self.pair.d),
                                                                     digits(x), digits(y))))
        self.assertEqual(tool("public", self.public),
                         (0, "id %s\nx %s\ny %s\n" % (self.pair.key_id, digits(x), digits(y))))
        self.assertEqual(oct(os.stat(self.private).st_mode & 0o777), "0o600")

    def test_agent_reads_a_private_file_without_the_public_point(self):
        short = os.path.join(self.dir.name, "short.pri")
        gost_sign.save(short, gost_sign.private_text(self.pair, with_public=False), 0o600)
        status, out = tool("private", short)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("kind 1\nid %s\nd %s\n" % (self.pair.key_id, digits(self.pair.d))), out)
        self.assertEqual(gost_sign.load_private(short).public, self.pair.public)

    def test_agent_verifies_our_signatures_and_refuses_changed_ones(self):
        rng = random.Random(1094)
        for _ in range(4):
            e = rng.getrandbits(256)
            r, s = gost_sign.sign(self.pair.d, e)
            with self.subTest(e=hex(e)):
                self.assertEqual(tool("check", self.public, *words_args(e, r, s)), (0, "valid\n"))
                self.assertEqual(tool("check", self.public, *words_args(e, r, s ^ 1 << 200)), (1, "invalid\n"))

    def test_we_verify_the_agents_signatures(self):
        e = random.Random(2001).getrandbits(256)
        status, out = tool("sign", self.private, *words_args(e))
        self.assertEqual(status, 0)
        lines = out.split("\n")
        r = gost_sign.from_words(int(w, 16) for w in lines[0].split())
        s = gost_sign.from_words(int(w, 16) for w in lines[1].split())
        self.assertTrue(gost_sign.verify(e, r, s, self.pair.public))
        self.assertFalse(gost_sign.verify(e + 1, r, s, self.pair.public))

    def test_our_reader_takes_what_the_agent_takes_and_refuses_what_it_refuses(self):
        text = gost_sign.public_text(self.pair)
        body = len(gost_sign.PUBLIC_HEADER) + 37
        cases = [
            ("as written", text, True),
            ("lower-case digits", text[:body] + text[body:-13].lower() + text[-13:], True),
            ("gzip", gzip.compress(text), True),
            ("CRLF line ends", text.replace(b"\n", b"\r\n"), False),
            ("one extra byte", text[:-13] + b"0" + text[-13:], False),
            ("missing trailer", text[:-13], False),
            ("space for a line end", text[:body - 1] + b" " + text[body:], False),
        ]
        path = os.path.join(self.dir.name, "case.pub")
        for name, data, readable in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(data)
                status, out = tool("public", path)
                self.assertEqual(status == 0, readable, out)
                if readable:
                    self.assertEqual(gost_sign.load_public(path).public, self.pair.public)
                else:
                    self.assertRaises(gost_sign.KeyFileError, gost_sign.load_public, path)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
