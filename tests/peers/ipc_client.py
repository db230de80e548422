#!/usr/bin/env python3
"""A client of the local protocol, standard library only, for checks from outside the library: request bytes for
every message (the protocol id first, as a client session sends it), the reply bytes a server must answer, and a
connection whose every read is bounded by a time-out, so that a peer that hangs fails a check instead of blocking it.

Values are DDP-encoded: Int32 is 4 bytes big-endian (signed or unsigned values up to 32 bits are accepted), String an
Int32 length followed by the bytes, Bool an Int32 0 or 1. Texts may be given as str (sent as UTF-8) or bytes.

As a command it asks a running agent (or the probe server) from the shell; see COMMAND_LINES.
"""

import argparse
import errno
import os
import selectors
import socket
import struct
import sys
import tempfile
import time

CONFIG = 0x2003
VIRSTAT = 0x2004
GLOBALSTAT = 0x2005
RELOAD_COMP = 0x2008
START_APP = 0x2009
STOP_APP = 0x200A
CONFIG_STORE = 0x200E
RIGHTS = 0x200F
SUBSCRIBE = 0x2010
AGENT_STATUS = 0x2011
IAM = 0x2012
VIRSTAT_EX = 0x2013

SUCCESS = 1
FAILURE = 2


# --- encoding -------------------------------------------------------------------------------------------------------

def int32(value):
    if not -(1 << 31) <= value < (1 << 32):
        raise ValueError("not a 32-bit value: %r" % (value,))
    return struct.pack(">I", value & 0xFFFFFFFF)


def text(value):
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    return int32(len(data)) + data


def boolean(value):
    return int32(1 if value else 0)


def message(protocol_id, *fields):
    return int32(protocol_id) + b"".join(fields)


# --- requests -------------------------------------------------------------------------------------------------------

def config(app, component, pid, diff=False, request_type=None):
    """The config request; request_type overrides the type that diff selects (1 whole, 3 difference)."""
    kind = request_type if request_type is not None else (3 if diff else 1)
    return message(CONFIG, int32(kind), int32(app), text(component), int32(pid))


def config_store(app, component, pid, pairs):
    """pairs: (key, value) in the order to send, so that a key may come twice."""
    pairs = list(pairs)
    body = b"".join(text(key) + text(value) for key, value in pairs)
    return message(CONFIG_STORE, int32(app), text(component), int32(pid), int32(len(pairs)), body)


def subscribe(app, component, pid, socket_address):
    return message(SUBSCRIBE, int32(app), text(component), int32(pid), text(socket_address))


def rights(app, component, pid, ids):
    ids = list(ids)
    return message(RIGHTS, int32(app), text(component), int32(pid), int32(len(ids)), *[int32(i) for i in ids])


def agent_status():
    return message(AGENT_STATUS)


def iam(app, component, pid, user, command_line):
    return message(IAM, int32(app), text(component), int32(pid), text(user), text(command_line))


# The bodies of the statistics messages are joined once from their parts: a body grown by appending to bytes is
# copied whole at each record, which makes a report of some ten thousand records take the peer a minute to build.

def virstat(tag, objects, urls=(), version=4):
    """objects: (infection, type); urls: (url, [items]), sent only for version 4."""
    parts = [int32(version), text(tag), int32(len(objects))]
    parts += [text(infection) + int32(kind) for infection, kind in objects]
    if version == 4:
        parts.append(int32(len(urls)))
        for url, items in urls:
            parts += [text(url), int32(len(items))] + [text(item) for item in items]
    return message(VIRSTAT, *parts)


def virstat_ex(objects):
    """objects: (object, code, detail, infection, type, treatment)."""
    parts = [int32(len(objects))]
    parts += [text(name) + int32(code) + text(detail) + text(infection) + int32(kind) + int32(treatment)
              for name, code, detail, infection, kind, treatment in objects]
    return message(VIRSTAT_EX, *parts)


def globalstat(counters):
    """counters: (id, value)."""
    return message(GLOBALSTAT, int32(len(counters)), *[int32(i) + int32(v) for i, v in counters])


def start_app(app, pid, user, arguments):
    return message(START_APP, text(app), int32(pid), text(user), text(arguments))


def stop_app(app, pid):
    return message(STOP_APP, text(app), int32(pid))


def reload_comp(pids):
    pids = list(pids)
    return message(RELOAD_COMP, int32(len(pids)), *[int32(p) for p in pids])


# --- replies --------------------------------------------------------------------------------------------------------

def header(code):
    return int32(2) + int32(code)


def config_reply(code, values):
    """values: a dict; the server sends its keys in ascending byte order."""
    items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in values.items())
    return header(code) + int32(len(items)) + b"".join(text(k) + text(v) for k, v in items)


def rights_reply(code, granted):
    """granted: a dict of right id to flag; sent in ascending unsigned id order."""
    return header(code) + int32(len(granted)) + b"".join(
        int32(i) + boolean(granted[i]) for i in sorted(granted, key=lambda i: i & 0xFFFFFFFF))


def status_reply(state, substate):
    return header(SUCCESS) + int32(state) + int32(substate)


def result(code):
    return int32(code)


class Reader:
    """Reads DDP values from bytes already received."""

    def __init__(self, data):
        self.data = bytes(data)
        self.at = 0

    def int32(self, signed=True):
        value = struct.unpack_from(">i" if signed else ">I", self.data, self.at)[0]
        self.at += 4
        return value

    def text(self):
        length = self.int32()
        value = self.data[self.at:self.at + length]
        if length < 0 or len(value) != length:
            raise ValueError("a string of %d bytes at offset %d is cut" % (length, self.at))
        self.at += length
        return value

    def rest(self):
        return self.data[self.at:]


# --- connections ----------------------------------------------------------------------------------------------------

def parse_address(address):
    """"local:<path>" and "unix:<path>" -> (AF_UNIX, path); "inet:<port>@<host>" -> (AF_INET, (host, port))."""
    scheme, _, rest = address.partition(":")
    if scheme in ("local", "unix"):
        return socket.AF_UNIX, rest
    if scheme == "inet":
        port, _, host = rest.partition("@")
        return socket.AF_INET, (host or "127.0.0.1", int(port))
    raise ValueError("not an address this client connects to: %r" % (address,))


class Closed(Exception):
    """The peer closed the connection before the bytes asked for arrived."""


def read_exactly(sock, count):
    """Exactly count bytes from a socket; Closed when the peer closes first, socket.timeout when a read waits past
    the socket's time-out."""
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise Closed("closed after %d of %d bytes: %r" % (len(data), count, data))
        data += piece
    return data


def read_to_eof(sock, reset_closes=True):
    """Everything from a socket until the peer closes; socket.timeout when it does not close in time. A peer that
    closes with bytes of ours unread (a unix socket as well as a TCP one) makes our read fail with ECONNRESET: that is
    its close, unless reset_closes is false, for a caller whose peer has read everything and must close cleanly."""
    data = b""
    while True:
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            if not reset_closes:
                raise
            return data
        if not piece:
            return data
        data += piece


def connection_with_room(address, timeout=20.0):
    """A Connection made once the server's listen queue has room: a connect to a full queue fails at once with
    EAGAIN, where the IPC library's connect waits for room; this one waits too, up to the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return Connection(address, timeout=timeout)
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Connection:
    """One stream connection; every read waits at most `timeout` seconds and raises socket.timeout past it. A unix
    connection may bind its own end to `bind_path` first, as a daemon does whose server learns its path."""

    def __init__(self, address, timeout=5.0, bind_path=None):
        family, target = parse_address(address)
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.timeout = timeout
        try:
            if bind_path is not None:
                self.sock.bind(bind_path)
            self.sock.connect(target)
        except OSError:
            self.sock.close()  # a refused or missing peer leaves no socket behind
            raise

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def dribble(self, data, pause=0.005):
        """Sends one byte at a time."""
        for index in range(len(data)):
            self.sock.sendall(data[index:index + 1])
            time.sleep(pause)

    def stop_writing(self):
        """Half-closes our side. A TCP peer that has already refused the request and reset the connection has ended it
        the same way, so that reset is not an error here; read_to_eof() then sees the close."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as error:
            if error.errno not in (errno.ENOTCONN, errno.ECONNRESET):
                raise

    def read(self, count):
        """Exactly count bytes; Closed when the peer closes first, socket.timeout when they do not come in time."""
        return read_exactly(self.sock, count)

    def exchange(self, request, reply_size):
        self.send(request)
        return self.read(reply_size)

    def read_to_eof(self):
        """Everything until the peer closes (see the module's read_to_eof)."""
        return read_to_eof(self.sock)

    def quiet_for(self, seconds):
        """True when nothing arrives and the connection stays open for the given time."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1)
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(self.timeout)


def read_text(connection):
    """One String value from the connection, as bytes."""
    length = Reader(connection.read(4)).int32()
    if length < 0:
        raise ValueError("a string of negative length %d" % length)
    return connection.read(length)


def read_config_reply(connection):
    """The rest of a config reply after its request: (code, {key: value}) as bytes; the values follow every code, as
    a server sends them."""
    reader = Reader(connection.read(8))
    reader.int32()
    code = reader.int32()
    count = Reader(connection.read(4)).int32()
    values = {}
    for _ in range(count):
        key = read_text(connection)
        values[key] = read_text(connection)
    return code, values


EOF = None  # in tables of (request, reply): the server closes the connection without a byte of reply


def check(connection, request, reply):
    """Sends request and returns what came back: reply's length of bytes, or, where reply is EOF, the bytes that
    arrived before the close (b"" when the server answered nothing)."""
    connection.send(request)
    if reply is EOF:
        return connection.read_to_eof()
    return connection.read(len(reply))


# --- command line ---------------------------------------------------------------------------------------------------

COMMAND_LINES = """commands:
  ipc_client.py <address> status                      the agent's state and substate
  ipc_client.py <address> config <app-id> <component>  the component's whole configuration, one "key = value" a line
  ipc_client.py <address> subscribe <app-id>           prints each change notice as it comes, until Ctrl-C

<address> is the agent's Server/Address, e.g. local:/var/quelt/ipc/.agent"""

NOTICES = {1: "config changed", 2: "rights changed", 3: "status changed", 5: "bases updated"}


def print_line(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def run_status(connection, _):
    reader = Reader(connection.exchange(agent_status(), 16))
    reader.int32()
    code = reader.int32()
    print_line("state %d, substate %d" % (reader.int32(), reader.int32()))
    return 0 if code == SUCCESS else 1


def run_config(connection, arguments):
    connection.send(config(arguments.app_id, arguments.component, os.getpid()))
    code, values = read_config_reply(connection)
    for key in sorted(values):
        print_line("%s = %s" % (key.decode(errors="replace"), values[key].decode(errors="replace")))
    if code != SUCCESS:
        sys.stderr.write("the configuration was refused (code %d)\n" % code)
        return 1
    return 0


def run_subscribe(connection, arguments):
    with tempfile.TemporaryDirectory(prefix="quelt-notices.") as directory:
        path = os.path.join(directory, "notices.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
            listener.bind(path)
            listener.listen(4)
            reader = Reader(connection.exchange(subscribe(arguments.app_id, "", os.getpid(), path), 8))
            reader.int32()
            code = reader.int32()
            if code != SUCCESS:
                sys.stderr.write("the subscription was refused (code %d)\n" % code)
                return 1
            print_line("subscribed; notices come to %s (Ctrl-C ends)" % path)
            return print_notices(listener, connection)


def print_notices(listener, connection):
    """Prints every 4-byte code that arrives on connections to the listener, until the agent closes the connection
    that subscribed."""
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, "listener")
    selector.register(connection.sock, selectors.EVENT_READ, "agent")
    pending = {}  # notice connection -> bytes of a code not yet whole
    try:
        while True:
            for key, _ in selector.select():
                if key.data == "listener":
                    accepted, _ = listener.accept()
                    pending[accepted] = b""
                    selector.register(accepted, selectors.EVENT_READ, "notices")
                elif key.data == "agent":
                    if not connection.sock.recv(1):
                        sys.stderr.write("the agent closed the connection\n")
                        return 1
                else:
                    data = key.fileobj.recv(4096)
                    if not data:
                        selector.unregister(key.fileobj)
                        del pending[key.fileobj]
                        key.fileobj.close()
                        continue
                    data = pending[key.fileobj] + data
                    while len(data) >= 4:
                        code = struct.unpack(">I", data[:4])[0]
                        print_line(NOTICES.get(code, "notice %d" % code))
                        data = data[4:]
                    pending[key.fileobj] = data
    except KeyboardInterrupt:
        return 0
    finally:
        for notices in pending:
            notices.close()
        selector.close()


def parse_command_line(argv):
    parser = argparse.ArgumentParser(
        prog="ipc_client.py", description="Asks a running agent over its local socket.",
        formatter_class=argparse.RawDescriptionHelpFormatter, epilog=COMMAND_LINES)
    parser.add_argument("address", help="local:<path>, unix:<path> or inet:<port>@<host>")
    commands = parser.add_subparsers(dest="command", metavar="command", required=True,
                                     help="status, config or subscribe (below)")
    commands.add_parser("status").set_defaults(run=run_status)
    config_command = commands.add_parser("config")
    config_command.add_argument("app_id", metavar="app-id", type=int)
    config_command.add_argument("component")
    config_command.set_defaults(run=run_config)
    subscribe_command = commands.add_parser("subscribe")
    subscribe_command.add_argument("app_id", metavar="app-id", type=int)
    subscribe_command.set_defaults(run=run_subscribe)
    return parser.parse_args(argv)


def main(argv):
    arguments = parse_command_line(argv)
    try:
        with Connection(arguments.address, timeout=10.0) as connection:
            return arguments.run(connection, arguments)
    except (OSError, Closed, ValueError) as error:
        sys.stderr.write("%s: %s\n" % (arguments.address, error))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
