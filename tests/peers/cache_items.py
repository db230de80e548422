#!/usr/bin/env python3
"""Reads the agent's cache items without the agent's code: unscrambles each protected file with gost.py and checks
its digest.

A protected file is cfb_encrypt(key text, md5 hex of payload + payload), starting from the zero gamma. Items "pwd" and
"registry" have fixed key texts; every other item is keyed by the cache directory's inode number in decimal, cut to
32 bits.

    cache_items.py DIR NAME   prints the payload of one item (an archive text) on standard output
    cache_items.py DIR        prints a JSON object of every item's name and payload

A message queue item ("stat-queue", ...) may have a journal beside it, "<item>.journal": what changed since the item
was written, as frames. A frame is a protected file's bytes whose payload is the entry's length in 8 hex digits and
the entry ("base <md5>" first, then "add <record archive>" and "sent[ ...]"). journal_entries reads them; journals are
not items.

Exit status 1, with the reason on standard error, when an item is too short or its digest does not match.
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gost  # noqa: E402

FIXED_KEYS = {"pwd": b"c0ffe9a1", "registry": b"71c0ab5e3"}
NOT_ITEMS = ("lock",)
JOURNAL_SUFFIX = ".journal"


class DamagedItem(Exception):
    pass


def dir_key(cache_dir):
    return str(os.stat(cache_dir).st_ino & 0xFFFFFFFF).encode()


def key_of(cache_dir, name):
    return FIXED_KEYS.get(name) or dir_key(cache_dir)


def unprotect(key_text, data):
    plain = gost.cfb_decrypt(key_text, data)
    if len(plain) < 32:
        raise DamagedItem("shorter than its digest: %d bytes" % len(plain))
    digest, payload = plain[:32], plain[32:]
    if hashlib.md5(payload).hexdigest().encode() != digest:
        raise DamagedItem("digest mismatch")
    return payload


def protect(key_text, payload):
    return gost.cfb_encrypt(key_text, hashlib.md5(payload).hexdigest().encode() + payload)


def read_item(cache_dir, name):
    with open(os.path.join(cache_dir, name), "rb") as f:
        return unprotect(key_of(cache_dir, name), f.read())


def item_names(cache_dir):
    """Every item file: the lock file, the journals and the temporary files of unfinished stores (hidden names) are
    not items."""
    return sorted(n for n in os.listdir(cache_dir)
                  if n not in NOT_ITEMS and not n.startswith(".") and not n.endswith(JOURNAL_SUFFIX))


def journal_entries(key_text, data):
    """The entries of a journal's bytes, in order. A cut-off last frame (a write killed midway) is ignored; a frame
    that fails its check raises DamagedItem."""
    entries = []
    at = 0
    while len(data) - at >= 40:
        digits = gost.cfb_decrypt(key_text, data[at:at + 40])[32:40]
        try:
            end = at + 40 + int(digits, 16)
        except ValueError:
            raise DamagedItem("bad frame length at byte %d" % at)
        if end > len(data):
            break
        entries.append(unprotect(key_text, data[at:end])[8:])
        at = end
    return entries


def read_journal(cache_dir, item):
    """The entries of the item's journal; none when it has no journal."""
    path = os.path.join(cache_dir, item + JOURNAL_SUFFIX)
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return journal_entries(dir_key(cache_dir), f.read())


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    cache_dir = argv[1]
    try:
        if len(argv) == 3:
            sys.stdout.buffer.write(read_item(cache_dir, argv[2]))
            return 0
        items = {n: read_item(cache_dir, n).decode("latin-1") for n in item_names(cache_dir)}
        json.dump(items, sys.stdout, sort_keys=True)
        return 0
    except (DamagedItem, OSError) as e:
        sys.stderr.write("%s: %s\n" % (" ".join(argv[1:]), e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
