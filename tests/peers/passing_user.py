#!/usr/bin/env python3
"""A local user that passes the agent a descriptor whose last close waits, run as that user (through setpriv by the
tests). The descriptor is a loopback TCP socket with SO_LINGER on for an hour and a full send buffer whose peer never
reads: a process that drops the last reference to it waits out the linger inside close(2). It goes with one byte
over SCM_RIGHTS, sent out of band where --out-of-band comes first; the user then closes its own copy, so that the
agent's is the last unless the agent dropped its own before (then the user's close is the one that waits).

  passing_user.py closed <address>            on a connection of its own, then closes that connection
  passing_user.py refused <address> <count>   holds count idle connections (the server's limit for one user), then
                                              passes it on one more, which the server refuses and closes
  passing_user.py request <address>           on a connection of its own that stays open: a request's first byte
  passing_user.py notice <address> <path>     listens at path, subscribes there over a connection to the agent, passes
                                              it over the agent's connection to the notice socket, then closes its own
                                              connection to the agent, so that the agent lets the subscription go
  passing_user.py inside <address>            on a connection of its own between the halves of a status request
  passing_user.py closer <address>            four times on a connection of its own, a status request passing a unix
                                              socket whose own queue holds the byte with the lingering socket (out of
                                              band with --out-of-band), so that the agent's closer drains it; then a
                                              probe: a status request passing a pipe's writing end, which the closer
                                              lets go at once unless it is held
  passing_user.py closer-listener <address>   the same, each passing a listener instead, whose one pending
                                              connection's queue holds the byte with the lingering socket

Each prints "passed" when the descriptor went, or "refused <errno name>" when the sendmsg failed, then holds the TCP
peer (and every connection) until killed. Once it passed, it prints "own copy closed" when its own close of the
socket returns, and the closer case prints "probe let go", "probe held" (not within PROBE_WAIT) or "probe refused
<errno name>". Addresses as ipc_client.py takes them ("unix:<path>").
"""

import array
import errno
import os
import socket
import select
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_client as ipc  # noqa: E402

HOUR = 3600
# How long the closer case waits for the closer to let its probe go: a closer that is not held does it at once.
PROBE_WAIT = 3.0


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


def send_descriptor(unix_socket, descriptor, data=b"\0", out_of_band=False):
    """Passes the descriptor with the bytes; None when it went, else the errno name of the refusal."""
    try:
        unix_socket.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [descriptor]))],
                           socket.MSG_OOB if out_of_band else 0)
        return None
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))


def close_own_copy(lingering):
    """Closes the user's copy on a thread of its own, which says when the close returned: at once unless the agent
    dropped its reference before, without the reset its closer gives it."""
    def close():
        lingering.close()
        print("own copy closed", flush=True)
    threading.Thread(target=close, daemon=True).start()


def pass_over(unix_socket, out_of_band):
    """Passes a lingering socket over the unix socket with one byte; prints the outcome; returns what to hold."""
    lingering, keep = lingering_socket()
    refusal = send_descriptor(unix_socket, lingering.fileno(), out_of_band=out_of_band)
    if refusal:
        print("refused " + refusal, flush=True)
        lingering.close()
    else:
        print("passed", flush=True)
        close_own_copy(lingering)
    return keep


def connect(address):
    return ipc.connection_with_room(address).sock


def closed(address, out_of_band):
    sock = connect(address)
    keep = pass_over(sock, out_of_band)
    sock.close()
    return keep


def refused(address, count, out_of_band):
    held = [connect(address) for _ in range(count)]
    # The server takes the connection from its listen queue and refuses it; what was passed waits in its queue.
    extra = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    extra.connect(ipc.parse_address(address)[1])
    return held, extra, pass_over(extra, out_of_band)


def request(address, out_of_band):
    sock = connect(address)
    return sock, pass_over(sock, out_of_band)


def inside(address, out_of_band):
    sock = connect(address)
    status = ipc.agent_status()
    sock.sendall(status[:2])
    keep = pass_over(sock, out_of_band)
    sock.sendall(status[2:])
    return sock, keep


def carrier_pair():
    """(the unix socket to pass, the socket whose sends reach its queue)."""
    return socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)


def carrier_listener():
    """(a listener to pass, a connection pending on it, whose sends reach the queue of the socket its accept would
    return)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("")  # an abstract name of the kernel's choosing
    listener.listen(1)
    pending = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    pending.connect(listener.getsockname())
    return listener, pending


def closer(address, out_of_band, make_carrier=carrier_pair):
    """The closer cases; see the module's text."""
    keep = []
    refusal = None
    for _ in range(4):
        lingering, held = lingering_socket()
        carrier, sender = make_carrier()
        # The lingering socket's one reference is then the one in the carrier's queue.
        refusal = send_descriptor(sender, lingering.fileno(), out_of_band=out_of_band)
        lingering.close()
        sender.close()
        if refusal:
            raise SystemExit("a socket pair of the user's own refused the descriptor: " + refusal)
        sock = connect(address)
        refusal = send_descriptor(sock, carrier.fileno(), ipc.agent_status())
        if refusal:
            # The carrier's close is then the lingering socket's last: its peer goes first, which resets it.
            for end in held:
                end.close()
            carrier.close()
            break
        carrier.close()
        keep += [held, sock]
    print("refused " + refusal if refusal else "passed", flush=True)
    readable, writable = os.pipe()
    sock = connect(address)
    refusal = send_descriptor(sock, writable, ipc.agent_status())
    os.close(writable)
    if refusal:
        print("probe refused " + refusal, flush=True)
    else:
        print("probe let go" if select.select([readable], [], [], PROBE_WAIT)[0] else "probe held", flush=True)
    return keep + [sock, readable]


def notice(address, path, out_of_band):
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
    keep = pass_over(notices, out_of_band)
    connection.close()
    return listener, notices, keep


def main():
    args = sys.argv[1:]
    out_of_band = args[0] == "--out-of-band"
    if out_of_band:
        args = args[1:]
    case, address = args[0], args[1]
    if case == "closed":
        keep = closed(address, out_of_band)
    elif case == "refused":
        keep = refused(address, int(args[2]), out_of_band)
    elif case == "request":
        keep = request(address, out_of_band)
    elif case == "inside":
        keep = inside(address, out_of_band)
    elif case == "closer":
        keep = closer(address, out_of_band)
    elif case == "closer-listener":
        keep = closer(address, out_of_band, carrier_listener)
    elif case == "notice":
        keep = notice(address, args[2], out_of_band)
    else:
        raise SystemExit("unknown case " + case)
    while keep:
        time.sleep(60)


if __name__ == "__main__":
    main()
