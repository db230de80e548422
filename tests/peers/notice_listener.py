"""A daemon's notice socket for the agent's tests: the agent connects to it and writes its change events there."""

import os
import socket
import threading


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
