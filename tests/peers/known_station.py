#!/usr/bin/env python3
"""Writes the cache items of a station the central server already knows, as an earlier run of the agent would have
left them: its login ("pwd"), the digest of the server's key file ("servers") and its registration id ("newbie-id").
The connector then logs in at once and drops nothing at start.

    known_station.py CACHE_DIR KEY_FILE [ID PASSWORD]      (default login: station / secret)

Items are written with cache_items.protect, never with the agent's code. Standard library only.
"""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cache_items  # noqa: E402

NEWBIE_ID = "0f0e0d0c-0b0a-0908-0706-050403020100"


def archive(*fields):
    """The text of a Boost text archive holding the fields."""
    return ("22 serialization::archive 18 " + " ".join(str(f) for f in fields) + "\n").encode("latin-1")


def string_fields(text):
    return [len(text.encode("latin-1")), text]


def config_archive(params):
    """The text of an application configuration's archive: (name, value) pairs in the agent's order of names (case
    folded). The class information of an entry and of its name comes before the first entry only."""
    fields = [0, 0, 0, 0, len(params), 0]
    for index, (name, value) in enumerate(params):
        fields += ([0, 0, 0, 0] if index == 0 else []) + string_fields(name) + string_fields(value)
    return archive(*fields)


def put_item(cache_dir, name, payload):
    with open(os.path.join(cache_dir, name), "wb") as f:
        f.write(cache_items.protect(cache_items.key_of(cache_dir, name), payload))


def write(cache_dir, key_file, station_id="station", password="secret"):
    with open(key_file, "rb") as f:
        digest = hashlib.md5(f.read()).hexdigest()
    put_item(cache_dir, "pwd", archive(0, 0, *string_fields(station_id), *string_fields(password)))
    put_item(cache_dir, "servers", archive(*string_fields(digest)))
    put_item(cache_dir, "newbie-id", archive(*string_fields(NEWBIE_ID)))


def main(argv):
    if len(argv) not in (2, 4):
        sys.stderr.write(__doc__)
        return 2
    write(*argv)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
