"""A daemon's notice socket for the agent's tests: the agent connects to it and writes its change events there."""

import os
import select
import socket
import threading

# How long a sink's close waits for its thread, which looks at its closing flag ten times a second.
SINK_JOIN = 10.0


class Listener:
    """A daemon's notice socket: accepts the agent's connection and collects the bytes it writes."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        # The agent under test may run as another user (nobody, when the tests run as root).
        os.chmod(path, 0o777)
        self.sock.listen(4)
        self.data = b""
        self.peer = None
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            self.peer, _ = self.sock.accept()
            while True:
                piece = self.peer.recv(64)
                if not piece:
                    return
                with self.lock:
                    self.data += piece
        except OSError:
            return

    def received(self):
        with self.lock:
            return self.data

    def close(self):
        for s in (self.peer, self.sock):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


class NoticeSink:
    """The notice socket of daemons that subscribe but do not look at what comes: accepts every connection of the
    agent and reads each to its end; counts the connections it accepted. mode, when given, is set on the socket file
    before it listens."""

    def __init__(self, path, mode=None):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        if mode is not None:
            os.chmod(path, mode)
        self.listener.listen(64)
        self.accepted = 0
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        peers = []
        try:
            while not self.closing.is_set():
                readable, _, _ = select.select([self.listener] + peers, [], [], 0.1)
                for sock in readable:
                    if sock is self.listener:
                        peers.append(self.listener.accept()[0])
                        self.accepted += 1
                        continue
                    try:
                        data = sock.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        peers.remove(sock)
                        sock.close()
        finally:
            for sock in peers:
                sock.close()

    def close(self):
        """Ends the sink, once; accepted then also counts the connections still waiting in the listen queue."""
        if self.closing.is_set():
            return
        self.closing.set()
        self.thread.join(SINK_JOIN)
        self.listener.setblocking(False)
        try:
            while True:
                self.listener.accept()[0].close()
                self.accepted += 1
        except BlockingIOError:
            pass
        self.listener.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass
