"""A log file on a disk that sticks at one line: a FUSE server (fuse_peer.py) mounted over an existing regular file,
which it serves from memory, while the first write that holds a given text is held unanswered until the test lets it
go, as a stuck disk holds a write. While that write waits the kernel holds the file's inode lock, so every later
write of the file waits behind it, as on the stuck disk. The file keeps the owner and mode it had; what is written
stays in the server's memory.

  with HeldLineFs(path, b"[Server] Server session paused") as fs:
      fs.wait_held(timeout)     # True once the write of that line is being held
      fs.text()                 # what has been written so far, the held write not among it
      fs.release()              # the held write, and every later one, answered at once with success

Needs root and /dev/fuse. Mount in a mount namespace of the caller's own (fuse_peer.private_mounts) before the
process that writes the file starts. close() lets the held write go, then unmounts lazily.
"""

from fuse_peer import WRITE
from slow_fs import MemoryFileFs


class HeldLineFs(MemoryFileFs):
    def __init__(self, path, line):
        self.line = line
        self.held_bodies = {}   # unique id -> the body of a held write; guarded by lock
        self.line_held = False  # guarded by lock: only the first write of the line is held
        super().__init__("held-line", path)

    def text(self):
        with self.lock:
            return bytes(self.data).decode("latin-1")

    def answer(self, opcode, unique, node, body):
        if opcode == WRITE and self._holds(body):
            with self.lock:
                self.held_bodies[unique] = body
            self.hold(unique)
        else:
            super().answer(opcode, unique, node, body)

    def answer_held(self, unique):
        with self.lock:
            body = self.held_bodies.pop(unique)
        self.answer_write(unique, body)

    def _holds(self, body):
        with self.lock:
            if self.line_held or self.line not in body:
                return False
            self.line_held = True
            return True
