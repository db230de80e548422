"""A slow disk under one file: a FUSE server (fuse_peer.py) mounted over an existing regular file, which it serves
from memory (read, write, append, truncate) while it answers every fsync and fdatasync late, as a busy or nearly full
disk does. The file keeps the owner and mode it had; what was in it is read once at mount, and what is written stays
in the server's memory: the file underneath is unchanged after close().

  with SlowFs(path, sync_delay=2.0) as fs:    # each sync answered (success) 2 s after it came in
      ...
      fs.syncs                                 # syncs answered so far

  with SlowFs(path) as fs:                     # no delay given: every sync held until the test lets it go
      fs.wait_sync(timeout)                    # True once some sync is being held
      fs.release()                             # every held sync, and every later one, answered at once with success

Only syncs wait: the data already sit in the server's memory, so a released sync succeeds. While a sync waits the
kernel holds the file's inode lock, so other writes to the file wait behind it, as on a real disk.

Needs root and /dev/fuse. Mount in a mount namespace of the caller's own (fuse_peer.private_mounts, also reachable as
hung_fs.private_mounts) before the processes that must see the file start: a namespace they make themselves copies
the mount, and nothing else on the machine meets it. close() unmounts it (lazily) and lets every held sync go first.
"""

import os
import threading

from fuse_peer import FSYNC, GETATTR, READ, ROOT, SETATTR, WRITE, FuseServer, attr, attr_out



class MemoryFileFs(FuseServer):
    """One regular file, mounted over an existing one and served from memory with the owner and mode it had: what
    was in it is read once at mount, and what is written stays in the server's memory. A subclass answers its own
    opcodes (the ones it holds) and passes the rest on to this."""

    def __init__(self, source, path):
        self.path = path
        status = os.stat(path)
        self.owner = (status.st_uid, status.st_gid)
        self.mode = status.st_mode
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        super().__init__(source, path, self.mode)

    def answer(self, opcode, unique, node, body):
        if opcode == GETATTR:
            self.reply(unique, 0, self._attr_out())
        elif opcode == SETATTR:
            self.resize_file(body)
            self.reply(unique, 0, self._attr_out())
        elif opcode == READ:
            self.answer_read(unique, body)
        elif opcode == WRITE:
            self.answer_write(unique, body)
        else:
            super().answer(opcode, unique, node, body)

    def _attr_out(self):
        # valid for no time: the size changes under the kernel's feet
        return attr_out(0, attr(ROOT, len(self.data), self.mode, 1, self.owner))


class SlowFs(MemoryFileFs):
    def __init__(self, path, sync_delay=None):
        self.sync_delay = sync_delay
        self.syncs = 0            # syncs answered; guarded by lock
        self.timers = []
        super().__init__("slow", path)

    def wait_sync(self, timeout):
        """True once a sync has come in and is being held."""
        return self.wait_held(timeout)

    def close(self):
        for timer in self.timers:
            timer.cancel()
        super().close()

    def answer(self, opcode, unique, node, body):
        if opcode == FSYNC:
            if self.hold(unique) and self.sync_delay is not None:
                timer = threading.Timer(self.sync_delay, self.let_go, (unique,))
                timer.daemon = True
                self.timers.append(timer)
                timer.start()
        else:
            super().answer(opcode, unique, node, body)

    def answer_held(self, unique):
        with self.lock:
            self.syncs += 1
        self.reply(unique, 0)
