#!/usr/bin/env python3
"""Requests of a protocol id that the agent's local server does not know, run as a local user (through setpriv by
the tests). Each request is a fresh connection that sends the id and waits for the server to close it.

  bad_requests.py <address> <id> <seconds> <connections>
      seconds 0: one request, then "done 1". Otherwise requests without pause on that many connections at once
      for that many seconds: "flooding" once 100 were answered (more than any burst a log limit lets through),
      then "done <requests made>" at the end.

Addresses as ipc_client.py takes them ("unix:<path>").
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402

FLOODING_AFTER = 100


def one_request(address, protocol_id):
    with ipc.connection_with_room(address) as connection:
        connection.send(ipc.int32(protocol_id))
        connection.read_to_eof()


def flood(address, protocol_id, seconds, connections):
    end = time.monotonic() + seconds
    counts = [0] * connections
    under_way = threading.Event()

    def run(index):
        while time.monotonic() < end:
            one_request(address, protocol_id)
            counts[index] += 1
            if sum(counts) >= FLOODING_AFTER:
                under_way.set()

    threads = [threading.Thread(target=run, args=(index,)) for index in range(connections)]
    for thread in threads:
        thread.start()
    if under_way.wait(seconds):
        print("flooding", flush=True)
    for thread in threads:
        thread.join()
    return sum(counts)


def main():
    address, protocol_id, seconds, connections = sys.argv[1], int(sys.argv[2], 0), float(sys.argv[3]), int(sys.argv[4])
    if seconds == 0:
        one_request(address, protocol_id)
        print("done 1", flush=True)
        return
    print("done %d" % flood(address, protocol_id, seconds, connections), flush=True)


if __name__ == "__main__":
    main()
