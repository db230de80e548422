#!/usr/bin/env python3
"""A stand-in for the suite's process monitor, standard library only: it accepts the agent's connections on a unix
path and prints one JSON line per event on standard output:

  {"event": "ready"}                                  listening
  {"event": "accepted", "conn": N}                    connection N (from 1) accepted
  {"event": "request", "conn": N, "hex": "...", "id": I, "pids": [...]}
                                                      one reload-components request, its raw bytes in hex
  {"event": "closed", "conn": N}                      the client closed connection N
  {"event": "dropped", "conn": N}                     connection N closed on command

Commands, one a line on standard input: "drop N" closes connection N from this side. The monitor never answers a
request: reload components has no reply.

  fake_monitor.py <socket path>
  fake_monitor.py --never-accept     a loopback TCP listener whose accept queue is full, so that a connect to it is
                                     never answered; prints {"event": "ready", "port": P}
"""

import json
import os
import selectors
import socket
import struct
import sys
import time

RELOAD_COMP = 0x2008


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def parse_requests(buffer):
    """Complete reload requests at the front of buffer: (list of (raw bytes, id, pids), what is left)."""
    requests = []
    while len(buffer) >= 8:
        protocol_id, count = struct.unpack_from(">Ii", buffer, 0)
        size = 8 + 4 * max(count, 0)
        if len(buffer) < size:
            break
        pids = list(struct.unpack_from(">%di" % max(count, 0), buffer, 8))
        requests.append((buffer[:size], protocol_id, pids))
        buffer = buffer[size:]
    return requests, buffer


def serve(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, "listener")
    selector.register(sys.stdin, selectors.EVENT_READ, "command")
    connections = {}  # number -> [socket, buffered bytes]
    emit(event="ready")
    while True:
        for key, _ in selector.select():
            if key.data == "listener":
                connection, _ = listener.accept()
                number = len(connections) + 1
                connections[number] = [connection, b""]
                selector.register(connection, selectors.EVENT_READ, number)
                emit(event="accepted", conn=number)
            elif key.data == "command":
                line = sys.stdin.readline()
                if not line:
                    return
                verb, _, argument = line.strip().partition(" ")
                if verb == "drop" and int(argument) in connections:
                    connection = connections[int(argument)][0]
                    selector.unregister(connection)
                    connection.close()
                    emit(event="dropped", conn=int(argument))
            else:
                record = connections[key.data]
                data = record[0].recv(65536)
                if not data:
                    selector.unregister(record[0])
                    record[0].close()
                    emit(event="closed", conn=key.data)
                    continue
                requests, record[1] = parse_requests(record[1] + data)
                for raw, protocol_id, pids in requests:
                    emit(event="request", conn=key.data, hex=raw.hex(), id=protocol_id, pids=pids)


def never_accept():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(8):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.1)
    emit(event="ready", port=port)
    sys.stdin.read()


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: fake_monitor.py <socket path> | --never-accept\n")
        return 2
    if sys.argv[1] == "--never-accept":
        never_accept()
    else:
        serve(sys.argv[1])
        if os.path.exists(sys.argv[1]):
            os.unlink(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
