#!/usr/bin/env python3
"""Checks that cache_items.py reads every kind of item the agent's cache manager writes, using only gost.py.

Arguments: the cache_item_writer helper, then the words that run it unprivileged (empty when the tests do not run
as root: the cache creates no item as root)."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cache_items  # noqa: E402

WRITER = sys.argv[1]
PREFIX = sys.argv[2:]


def write_items(cache_dir):
    """Runs the writer; returns {name: payload} as it reports having stored them."""
    if PREFIX:
        os.chown(cache_dir, 65534, 65534)
    out = subprocess.run(PREFIX + [WRITER, cache_dir], check=True, capture_output=True, text=True).stdout
    return {name: bytes.fromhex(payload) for name, payload in (line.split(" ") for line in out.splitlines())}


class CacheItemsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quelt-cache-items-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.written = write_items(self.dir)

    def test_every_item_decodes_to_what_was_stored(self):
        self.assertEqual(13, len(self.written))
        self.assertEqual(sorted(self.written), cache_items.item_names(self.dir))
        for name, payload in self.written.items():
            with self.subTest(name=name):
                self.assertEqual(cache_items.read_item(self.dir, name), payload)

    def test_known_payloads(self):
        self.assertEqual(b"22 serialization::archive 18 0 0 9 station-7 6 secret\n",
                         cache_items.read_item(self.dir, "pwd"))
        self.assertEqual(b"22 serialization::archive 18 6623804159900000000\n",
                         cache_items.read_item(self.dir, "expiration"))
        self.assertEqual(b"22 serialization::archive 18 0 0 0 0 2 0 0 0 1 5 2 7\n",
                         cache_items.read_item(self.dir, "rights"))

    def test_copy_at_another_inode_keeps_only_the_fixed_key_items(self):
        copy = tempfile.mkdtemp(prefix="quelt-cache-copy-")
        self.addCleanup(shutil.rmtree, copy)
        for name in self.written:
            shutil.copyfile(os.path.join(self.dir, name), os.path.join(copy, name))
        for name in self.written:
            with self.subTest(name=name):
                if name in ("pwd", "registry"):
                    self.assertEqual(cache_items.read_item(copy, name), self.written[name])
                else:
                    with self.assertRaises(cache_items.DamagedItem):
                        cache_items.read_item(copy, name)

    def test_flipped_byte_is_damage(self):
        path = os.path.join(self.dir, "servers")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[40] ^= 1
        with open(path, "wb") as f:
            f.write(data)
        with self.assertRaises(cache_items.DamagedItem):
            cache_items.read_item(self.dir, "servers")



class JournalTest(unittest.TestCase):
    """Against journal bytes the agent's own code wrote: a seed of the queue items' fuzz target, keyed "1234567"."""

    SEED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "corpus", "msg_queue_items")

    def seed(self, name):
        with open(os.path.join(self.SEED, name), "rb") as f:
            return f.read()

    def test_entries_read_in_order(self):
        entries = cache_items.journal_entries(b"1234567", self.seed("stat_journal"))
        self.assertEqual(4, len(entries))
        self.assertEqual(b"base " + hashlib.md5(b"").hexdigest().encode(), entries[0])
        self.assertTrue(entries[1].startswith(b"add 22 serialization::archive "), entries[1])
        self.assertIn(b"statistics_cmd_t", entries[1])
        self.assertIn(b"virus_cmd_t", entries[2])
        self.assertEqual(b"sent", entries[3])

    def test_cut_off_last_frame_is_ignored_and_damage_raises(self):
        whole = self.seed("stat_journal")
        self.assertEqual(cache_items.journal_entries(b"1234567", whole)[:3],
                         cache_items.journal_entries(b"1234567", whole[:-3]))
        with self.assertRaises(cache_items.DamagedItem):
            cache_items.journal_entries(b"another key", whole)

    def test_journals_are_not_items(self):
        cache_dir = tempfile.mkdtemp(prefix="quelt-cache-journal-")
        self.addCleanup(shutil.rmtree, cache_dir)
        for name in ("stat-queue", "stat-queue.journal"):
            with open(os.path.join(cache_dir, name), "wb") as f:
                f.write(b"x")
        self.assertEqual(["stat-queue"], cache_items.item_names(cache_dir))
        self.assertEqual([], cache_items.read_journal(cache_dir, "conf-queue"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
