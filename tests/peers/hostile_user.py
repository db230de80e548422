#!/usr/bin/env python3
"""A local user against the agent's local server, run as that user (through setpriv by the tests).

  hostile_user.py stall <address> <count>     count connections that each send one byte and stall; a connection the
                                              server cuts is made again at once, and "reconnected" printed. Runs
                                              until killed.
  hostile_user.py held <address>              one connection that sends one byte and stalls; prints "held" once the
                                              server has read that byte, that is once a serving thread holds the
                                              request. Runs until killed.
  hostile_user.py flood <address> <limit>     opens connections until its own descriptor limit (lowered to limit),
                                              prints how many it holds, then holds them idle until killed.
  hostile_user.py status <address> <trials> [<pause>]
                                              a daemon's status request on a fresh connection per trial, trials
                                              pause seconds apart (default 0); prints the seconds each reply took,
                                              one per line, or "failed <reason>".
  hostile_user.py reports <address>           an honest daemon of the user: on one connection its "i am" (application
                                              9, component "daemon"), an extended virus statistics of one record and
                                              a global statistics of counter 0 at 4242, one after the other; prints
                                              for each "<name> <seconds> <answer in hex>", or "<name> <seconds>
                                              failed <reason>" and stops there.
  hostile_user.py names <address> <reports> [<records> [<name bytes>]]
                                              on one connection, reports extended virus statistics, each of records
                                              (default 150) infections of a new name of about name bytes (default
                                              1,000); prints "named <count> <seconds>" once every report was
                                              answered, the seconds from the first report's making to the last
                                              answer, or "failed <reason>".
  hostile_user.py virus_flood <address>       on one connection, extended virus statistics of ever shorter infection
                                              names (2 MiB down to 512 bytes, some 2 MiB a request), each size until a
                                              request is answered "not stored" or 64 were stored; prints
                                              "<size> <requests stored> <answer of the last in hex>" for each size.

Addresses as ipc_client.py takes them ("unix:<path>").
"""

import fcntl
import os
import resource
import select
import socket
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402


def stalled(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.sendall(b"\x00")
    return sock


def stall(path, count):
    socks = [stalled(path) for _ in range(count)]
    print("stalling", flush=True)
    while True:
        readable, _, _ = select.select(socks, [], [])
        for sock in readable:
            try:
                data = sock.recv(1)
            except OSError:
                data = b""
            if data:
                continue
            sock.close()
            socks[socks.index(sock)] = stalled(path)
            print("reconnected", flush=True)


def unread(sock):
    """Whether the agent has yet to read some of what was sent: a Unix socket's send queue keeps each buffer until
    the reader takes it."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0" * 4))[0] > 0


def held(path):
    sock = stalled(path)
    while unread(sock):
        time.sleep(0.01)
    print("held", flush=True)
    while True:
        time.sleep(60)


def flood(path, limit):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    held = []
    while True:
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        except OSError:
            break
        try:
            sock.connect(path)
        except OSError:
            sock.close()
            break
        held.append(sock)
    print(len(held), flush=True)
    while True:
        time.sleep(60)


def status(address, trials, pause):
    for trial in range(trials):
        if trial:
            time.sleep(pause)
        start = time.monotonic()
        try:
            with ipc.connection_with_room(address) as connection:
                reply = connection.exchange(ipc.agent_status(), 16)
        except (OSError, ipc.Closed) as error:
            print("failed %s" % error, flush=True)
            continue
        if reply[:8] != ipc.header(ipc.SUCCESS):
            print("failed reply %r" % reply, flush=True)
            continue
        print("%.3f" % (time.monotonic() - start), flush=True)


def reports(address):
    requests = (("iam", ipc.iam(9, "daemon", os.getpid(), "ann", "/usr/sbin/daemon -d"), 8),
                ("virstat_ex", ipc.virstat_ex([("/home/ann/eicar", 0, "", "Eicar-Test", 1, 0)]), 4),
                ("globalstat", ipc.globalstat([(0, 4242)]), 4))
    with ipc.connection_with_room(address) as connection:
        for name, request, reply_size in requests:
            start = time.monotonic()
            try:
                reply = connection.exchange(request, reply_size).hex()
            except (OSError, ipc.Closed) as error:
                print("%s %.3f failed %s" % (name, time.monotonic() - start, error), flush=True)
                return
            print("%s %.3f %s" % (name, time.monotonic() - start, reply), flush=True)


def names(address, reports, records, name_bytes):
    start = time.monotonic()
    with ipc.connection_with_room(address) as connection:
        for report in range(reports):
            infections = [("/home/x/%d" % record, 0, "", "%d.%d." % (report, record) + "N" * name_bytes, 1, 0)
                          for record in range(records)]
            try:
                answer = connection.exchange(ipc.virstat_ex(infections), 4)
            except (OSError, ipc.Closed) as error:
                print("failed %s" % error, flush=True)
                return
            if answer != ipc.int32(1):
                print("failed answer %s" % answer.hex(), flush=True)
                return
    print("named %d %.3f" % (reports * records, time.monotonic() - start), flush=True)
def virus_flood(address):
    with ipc.connection_with_room(address) as connection:
        for size in (2 << 20, 256 << 10, 32 << 10, 4 << 10, 512):
            objects = [("/tmp/f", 0, "", "I" * size, 1, 0)] * max(1, (2 << 20) // size)
            stored = 0
            while stored < 64:
                reply = connection.exchange(ipc.virstat_ex(objects), 4)
                if reply != ipc.int32(1):
                    break
                stored += 1
            print("%d %d %s" % (size, stored, reply.hex()), flush=True)


def main():
    mode, address = sys.argv[1], sys.argv[2]
    number = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    path = address.split(":", 1)[1]
    if mode == "stall":
        stall(path, number)
    elif mode == "held":
        held(path)
    elif mode == "flood":
        flood(path, number)
    elif mode == "reports":
        reports(address)
    elif mode == "names":
        names(address, number, int(sys.argv[4]) if len(sys.argv) > 4 else 150,
              int(sys.argv[5]) if len(sys.argv) > 5 else 1000)
    elif mode == "virus_flood":
        virus_flood(address)
    elif mode == "status":
        status(address, number, float(sys.argv[4]) if len(sys.argv) > 4 else 0.0)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
