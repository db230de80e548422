"""A file system that stops answering, as a hung network mount does: a FUSE server (fuse_peer.py) whose one regular
file can be looked up, opened and examined but whose reads, writes and removal are never answered until the test lets
them go. A thread that reads, writes or removes the file waits in the kernel; only the server's answer frees it, since
a request already handed to the server outlives even SIGKILL. While a write waits, the kernel holds the file's inode
lock, so a removal of the file waits behind it even before it reaches the server.

  with HungFs(mount_point, "engine.dll") as fs:
      fs.wait_read(timeout)   # True once some reader (or writer, or remover) is held
      fs.release()            # every held request, and every later one, fails with EIO

Needs root and /dev/fuse. The mount should be made in a mount namespace of the caller's own (private_mounts), so that
no other process of the machine ever walks into it.
"""

import errno
import struct

from fuse_peer import GETATTR, LOOKUP, READ, ROOT, SETATTR, UNLINK, WRITE, FuseServer, attr, attr_out
from fuse_peer import private_mounts  # noqa: F401  (the suites that mount a HungFs call it from here)

_FILE = 2
_FILE_SIZE = 1 << 20
_VALID = 3600  # seconds the kernel may keep names and attributes: nothing here changes


def _attr(node):
    if node == ROOT:
        return attr(ROOT, 0, 0o40755, 2)
    return attr(_FILE, _FILE_SIZE, 0o100644, 1)


class HungFs(FuseServer):
    def __init__(self, mount_point, file_name):
        self.file_name = file_name.encode()
        super().__init__("hung", mount_point, 0o40000)

    def wait_read(self, timeout):
        """True once a read has come in and is being held."""
        return self.wait_held(timeout)

    def answer(self, opcode, unique, node, body):
        if opcode == LOOKUP:
            if node == ROOT and body.rstrip(b"\0") == self.file_name:
                # node, generation, entry and attributes valid for, their nanoseconds
                self.reply(unique, 0, struct.pack("<QQQQII", _FILE, 0, _VALID, _VALID, 0, 0) + _attr(_FILE))
            else:
                self.reply(unique, -errno.ENOENT)
        elif opcode in (GETATTR, SETATTR):
            self.reply(unique, 0, attr_out(_VALID, _attr(node)))
        elif opcode in (READ, WRITE, UNLINK):
            self.hold(unique)
        else:
            super().answer(opcode, unique, node, body)

    def answer_held(self, unique):
        self.reply(unique, -errno.EIO)
