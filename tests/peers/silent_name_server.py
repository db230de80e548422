"""A name server that never answers some names, as one that went away does, and the system's resolver pointed at it.
It listens on port 53 of a loopback address of its own and answers every other name at once with "no such name".
/etc/resolv.conf is replaced, by a bind mount, with a file naming only this server: the caller must first have
moved itself into a mount namespace of its own (mount_namespace.private_mounts), so that nothing else on the machine
ever sees it.

  if mount_namespace.private_mounts():           # before any thread exists
      with SilentNameServer(silent="hq.slow.test") as ns:
          ns.wait_asked("hq.slow.test", sockets=2)   # two resolvers are now waiting for it

Needs root (port 53, the mount).
"""

import os
import random
import socket
import struct
import tempfile
import threading
import time

import mount_namespace

RESOLV_CONF = "/etc/resolv.conf"
_HEADER = struct.Struct(">HHHHHH")
_NXDOMAIN_FLAGS = 0x8183  # a response, recursion desired and available, "no such name"


def _question_name(query):
    """The first question's name in lower case, labels joined by dots; None for a malformed query."""
    labels = []
    offset = _HEADER.size
    while offset < len(query):
        length = query[offset]
        if length == 0:
            return ".".join(labels).lower()
        if length > 63:
            return None
        labels.append(query[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    return None


def _question_end(query):
    offset = _HEADER.size
    while query[offset] != 0:
        offset += 1 + query[offset]
    return offset + 1 + 4  # the root label, then type and class


class SilentNameServer:
    def __init__(self, silent):
        """silent: a name never answered, nor any name that begins with it (the resolver may append a search
        domain)."""
        self.silent = silent.lower()
        self.lock = threading.Lock()
        self.asked = []  # (time, source port, name) of every query
        self.sock, self.address = self._bind()
        self.conf_dir = tempfile.mkdtemp(prefix="resolv-")
        self.conf = os.path.join(self.conf_dir, "resolv.conf")
        with open(self.conf, "w") as f:
            f.write("nameserver %s\n" % self.address)
        os.chmod(self.conf, 0o644)
        self.mounted = False
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        mount_namespace.mount(self.conf, RESOLV_CONF, None, mount_namespace.MS_BIND, None)
        self.mounted = True

    @staticmethod
    def _bind():
        for _ in range(50):
            address = "127.53.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
                # The serving thread looks for the end between reads.
                sock.settimeout(0.2)
                return sock, address
            except OSError:
                sock.close()
        raise OSError("no free loopback address for the name server")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        if self.mounted:
            mount_namespace.unmount_lazily(RESOLV_CONF)
            self.mounted = False
        self.closing.set()
        self.thread.join(5)
        self.sock.close()
        os.remove(self.conf)
        os.rmdir(self.conf_dir)

    def forget(self):
        with self.lock:
            self.asked = []

    def sockets_asking(self, name):
        """The number of distinct resolver sockets that asked for the name."""
        with self.lock:
            return len({port for _, port, asked in self.asked if asked.startswith(name.lower())})

    def wait_asked(self, name, sockets, timeout):
        """True once that many distinct resolver sockets have asked for the name."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sockets_asking(name) >= sockets:
                return True
            time.sleep(0.05)
        return self.sockets_asking(name) >= sockets

    def _serve(self):
        while not self.closing.is_set():
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            name = _question_name(query) if len(query) > _HEADER.size else None
            if name is None:
                continue
            with self.lock:
                self.asked.append((time.monotonic(), peer[1], name))
            if name.startswith(self.silent):
                continue
            ident, flags, _, _, _, _ = _HEADER.unpack_from(query)
            answer = _HEADER.pack(ident, _NXDOMAIN_FLAGS | (flags & 0x7800), 1, 0, 0, 0)
            try:
                self.sock.sendto(answer + query[_HEADER.size:_question_end(query)], peer)
            except (OSError, IndexError):
                pass
