#!/usr/bin/env python3
"""A local user that passes the agent a descriptor whose last close waits, run as that user (through setpriv by the
tests). The descriptor is a loopback TCP socket with SO_LINGER on for an hour and a full send buffer whose peer never
reads: a process that drops the last reference to it waits out the linger inside close(2). It goes with one byte
over SCM_RIGHTS; the user then closes its own copy, so that the agent's is the last.

  passing_user.py closed <address>            on a connection of its own, then closes that connection
  passing_user.py refused <address> <count>   holds count idle connections (the server's limit for one user), then
                                              passes it on one more, which the server refuses and closes
  passing_user.py request <address>           on a connection of its own that stays open: a request's first byte
  passing_user.py notice <address> <path>     listens at path, subscribes there over a connection to the agent, passes
                                              it over the agent's connection to the notice socket, then closes its own
                                              connection to the agent, so that the agent lets the subscription go

Each prints "passed" when the descriptor went, or "refused <errno name>" when the sendmsg failed, then holds the TCP
peer (and every connection) until killed. Addresses as ipc_client.py takes them ("unix:<path>").
"""

import array
import errno
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402

HOUR = 3600


def lingering_socket():
    """(the socket to pass, what keeps it lingering): its peer, accepted and never read, and the listener."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # inherited by the accepted peer
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    lingering = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lingering.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    lingering.connect(listener.getsockname())
    peer, _ = listener.accept()
    lingering.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, HOUR))
    lingering.setblocking(False)
    try:
        while True:
            lingering.send(b"x" * 65536)
    except BlockingIOError:
        pass
    return lingering, (peer, listener)


def pass_over(unix_socket):
    """Passes a lingering socket over the unix socket with one byte; prints the outcome; returns what to hold."""
    lingering, keep = lingering_socket()
    try:
        unix_socket.sendmsg([b"\0"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [lingering.fileno()]))])
        print("passed", flush=True)
    except OSError as error:
        print("refused " + errno.errorcode.get(error.errno, str(error.errno)), flush=True)
    lingering.close()
    return keep


def connect(address):
    return ipc.connection_with_room(address).sock


def closed(address):
    sock = connect(address)
    keep = pass_over(sock)
    sock.close()
    return keep


def refused(address, count):
    held = [connect(address) for _ in range(count)]
    # The server takes the connection from its listen queue and refuses it; what was passed waits in its queue.
    extra = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    extra.connect(ipc.parse_address(address)[1])
    return held, extra, pass_over(extra)


def request(address):
    sock = connect(address)
    return sock, pass_over(sock)


def notice(address, path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    connection = ipc.connection_with_room(address)
    connection.send(ipc.config(7, "daemon", os.getpid()))
    ipc.read_config_reply(connection)
    reply = connection.exchange(ipc.subscribe(7, "daemon", os.getpid(), path), 8)
    if reply != ipc.header(ipc.SUCCESS):
        print("subscription failed %r" % (reply,), flush=True)
        return listener
    notices, _ = listener.accept()
    keep = pass_over(notices)
    connection.close()
    return listener, notices, keep


def main():
    case, address = sys.argv[1], sys.argv[2]
    if case == "closed":
        keep = closed(address)
    elif case == "refused":
        keep = refused(address, int(sys.argv[3]))
    elif case == "request":
        keep = request(address)
    elif case == "notice":
        keep = notice(address, sys.argv[3])
    else:
        raise SystemExit("unknown case " + case)
    while keep:
        time.sleep(60)


if __name__ == "__main__":
    main()
