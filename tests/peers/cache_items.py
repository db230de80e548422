#!/usr/bin/env python3
"""Reads the agent's cache items without the agent's code: unscrambles each protected file with gost.py and checks
its digest.

A protected file is cfb_encrypt(key text, md5 hex of payload + payload), starting from the zero gamma. Items "pwd" and
"registry" have fixed key texts; every other item is keyed by the cache directory's inode number in decimal, cut to
32 bits.

    cache_items.py DIR NAME   prints the payload of one item (an archive text) on standard output
    cache_items.py DIR        prints a JSON object of every item's name and payload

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
    """Every item file: the lock file and the temporary files of unfinished stores (hidden names) are not items."""
    return sorted(n for n in os.listdir(cache_dir) if n not in NOT_ITEMS and not n.startswith("."))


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
