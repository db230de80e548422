#!/usr/bin/env python3
"""Exchanges with the agent's local server, each on a fresh connection and each ended in one way, one after the other
without pause, as a local user (run through setpriv by the tests): a request cut and closed, the writing or the reading
side shut, closed or reset before the answer, or a request whose failure the agent logs.

  ending_peer.py <address> <way> <seconds> [<least>]
      "ready" once the first exchange is over, then exchanges in that way for that many seconds, and on until it has
      made the least number of them (however slow a loaded machine makes them), then "done <exchanges made>".

Ways (WAYS below): cut:<n> (the first n bytes of a config request, then close), shut-write, shut-read, close-early,
reset, stop-unknown-run, stop-unknown-app, config-unknown, stat-no-source, stat-bad-version. Addresses as ipc_client.py takes them; a reset over
"inet:" is a TCP reset, over a unix socket a close that leaves the answer unread.
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402

# A request the server reads whole before it answers: of 26 bytes, 4 of them the protocol id.
CONFIG = ipc.config(7, "daemon", 4242)
STATUS = ipc.agent_status()
# How long a peer keeps its connection after its last move before it closes: long enough for a server busy with other
# peers to have taken the request, which a close seen first would end unread, and short beside the request's time-out.
PAUSE = 0.01


def cut(address, count):
    with ipc.connection_with_room(address) as connection:
        connection.send(CONFIG[:count])
        time.sleep(PAUSE)


def shut_write(address):
    with ipc.connection_with_room(address) as connection:
        connection.send(CONFIG[:10])
        connection.sock.shutdown(socket.SHUT_WR)
        time.sleep(PAUSE)


def shut_read(address):
    with ipc.connection_with_room(address) as connection:
        connection.sock.shutdown(socket.SHUT_RD)
        connection.send(STATUS)
        time.sleep(PAUSE)


def close_early(address):
    with ipc.connection_with_room(address) as connection:
        connection.send(STATUS)


def reset(address):
    with ipc.connection_with_room(address) as connection:
        connection.send(STATUS)
        connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def answered(address, request, reply_size):
    """The request and the reply_size bytes of its answer: a request the server answers with nothing is sent with a
    status request after it, whose answer says that the first was handled."""
    with ipc.connection_with_room(address) as connection:
        connection.send(request)
        connection.read(reply_size)


def refused(address, request):
    """The request, and the wait for the server's close."""
    with ipc.connection_with_room(address) as connection:
        connection.send(request)
        connection.read_to_eof()


WAYS = {
    "shut-write": shut_write,
    "shut-read": shut_read,
    "close-early": close_early,
    "reset": reset,
    # A stop of a known application that never reported its start, and one of an application nobody has.
    "stop-unknown-run": lambda address: answered(address, ipc.stop_app("daemon", 4242) + STATUS, 16),
    "stop-unknown-app": lambda address: answered(address, ipc.stop_app("nosuch", 4242) + STATUS, 16),
    # The configuration of a component the agent does not know, answered as failed.
    "config-unknown": lambda address: answered(address, ipc.config(5, "mf", 4242), 12),
    # Statistics from a connection that has said nothing of who it is.
    "stat-no-source": lambda address: answered(address, ipc.virstat("tag", []), 4),
    # Statistics of a version the server does not know: it closes the connection.
    "stat-bad-version": lambda address: refused(address, ipc.virstat("tag", [], version=99)),
}


def way_of(name):
    if name.startswith("cut:"):
        count = int(name[4:])
        return lambda address: cut(address, count)
    return WAYS[name]


def main():
    address, name, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    least = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    exchange = way_of(name)
    exchange(address)
    print("ready", flush=True)
    count = 1
    end = time.monotonic() + seconds
    while time.monotonic() < end or count < least:
        exchange(address)
        count += 1
    print("done %d" % count, flush=True)


if __name__ == "__main__":
    main()
