"""A file system that answers everything but the removal of its file, as a network mount whose server stalls on one
operation does: a FUSE server (fuse_peer.py) whose root directory holds at most one file, of a name given: a regular
file, which can be created, opened, written, truncated and read from memory at once, or a node such as the socket a
server binds there. Its removal (UNLINK) is held unanswered until the test lets it go. A thread that removes the file
waits in the kernel, holding the directory's inode lock; only the server's answer frees it, since a request already
handed to the server outlives even SIGKILL.

  with HeldRemovalFs(mount_point, "quelt-agent.pid") as fs:
      fs.wait_created(timeout)   # True once the file (or node) exists
      fs.content()               # what the file holds now
      fs.wait_removal(timeout)   # True once a removal of the file is being held
      fs.release()               # every held removal, and every later one at once, succeeds: the file is gone

Needs root and /dev/fuse. Mount in a mount namespace of the caller's own (fuse_peer.private_mounts) before the
processes that must see the file start: a namespace they make themselves copies the mount, and nothing else on the
machine meets it.
"""

import errno
import struct
import threading
import time

from fuse_peer import GETATTR, LOOKUP, READ, ROOT, SETATTR, UNLINK, WRITE, FuseServer, attr, attr_out

MKNOD, CREATE = 8, 35
_FILE = 2
_VALID = 3600  # seconds the kernel may keep the name and the root's attributes: they change only through it
_CREATE_IN = struct.Struct("<IIII")     # flags, mode, umask, open flags; the name follows
_MKNOD_IN = struct.Struct("<IIII")      # mode, rdev, umask, padding; the name follows


class HeldRemovalFs(FuseServer):
    def __init__(self, mount_point, file_name):
        self.file_name = file_name.encode()
        self.data = None          # the file's bytes; None while there is no file; guarded by lock
        self.mode = 0o100644      # guarded by lock
        self.created = threading.Condition(threading.Lock())
        super().__init__("held-removal", mount_point, 0o40000)

    def wait_created(self, timeout):
        """True once the file exists."""
        deadline = time.monotonic() + timeout
        with self.created:
            while not self._exists():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.created.wait(left)
            return True

    def wait_removal(self, timeout):
        """True once a removal has come in and is being held."""
        return self.wait_held(timeout)

    def content(self):
        """The file's bytes; None while there is no file."""
        with self.lock:
            return None if self.data is None else bytes(self.data)

    def _exists(self):
        with self.lock:
            return self.data is not None

    def answer(self, opcode, unique, node, body):
        if opcode == LOOKUP:
            self._lookup(unique, node, body)
        elif opcode == CREATE:
            _, mode, _, _ = _CREATE_IN.unpack_from(body)
            self._create(unique, node, body[_CREATE_IN.size:], 0o100000 | (mode & 0o7777), opened=True)
        elif opcode == MKNOD:
            mode, _, _, _ = _MKNOD_IN.unpack_from(body)
            self._create(unique, node, body[_MKNOD_IN.size:], mode, opened=False)
        elif opcode == GETATTR:
            self.reply(unique, 0, self._attr_out(node))
        elif opcode == SETATTR:
            if node == _FILE:
                self.resize_file(body)
            self.reply(unique, 0, self._attr_out(node))
        elif opcode == READ:
            self.answer_read(unique, body)
        elif opcode == WRITE:
            self.answer_write(unique, body)
        elif opcode == UNLINK:
            if node != ROOT or body.rstrip(b"\0") != self.file_name or not self._exists():
                self.reply(unique, -errno.ENOENT)
            else:
                self.hold(unique)
        else:
            super().answer(opcode, unique, node, body)

    def answer_held(self, unique):
        with self.lock:
            self.data = None
        self.reply(unique, 0)

    def _lookup(self, unique, node, body):
        if node == ROOT and body.rstrip(b"\0") == self.file_name and self._exists():
            self.reply(unique, 0, self._entry_out())
        else:
            # Not cached: the name may be created at any time.
            self.reply(unique, -errno.ENOENT)

    def _create(self, unique, node, name, mode, opened):
        """Makes the file of the given mode (type bits included); a CREATE also opens it."""
        if node != ROOT or name.rstrip(b"\0") != self.file_name:
            self.reply(unique, -errno.EACCES)
            return
        with self.created:
            with self.lock:
                if self.data is None:
                    self.data = bytearray()
                    self.mode = mode
            self.created.notify_all()
        # the entry, then for a CREATE the open file: handle, open flags, padding
        self.reply(unique, 0, self._entry_out() + (struct.pack("<QII", 0, 0, 0) if opened else b""))

    def _entry_out(self):
        # node, generation, entry valid for, attributes valid for, their nanoseconds: the name is kept until it is
        # removed through this mount, the attributes not at all, since the size changes under the kernel's feet
        return struct.pack("<QQQQII", _FILE, 0, _VALID, 0, 0, 0) + self._attr(_FILE)

    def _attr_out(self, node):
        return attr_out(0 if node == _FILE else _VALID, self._attr(node))

    def _attr(self, node):
        if node == ROOT:
            return attr(ROOT, 0, 0o40777, 2)
        with self.lock:
            return attr(_FILE, len(self.data or b""), self.mode, 1)
