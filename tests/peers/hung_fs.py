"""A file system that stops answering, as a hung network mount does: a FUSE server, spoken over /dev/fuse without
libfuse, whose one regular file can be looked up, opened and examined but whose reads are never answered until the
test lets them go. A thread that reads the file waits in the kernel; only the server's answer frees it, since a
request already handed to the server outlives even SIGKILL.

  with HungFs(mount_point, "engine.dll") as fs:
      fs.wait_read()      # some reader is now held
      fs.release()        # every held read, and every later one, fails with EIO

Needs root and /dev/fuse. The mount should be made in a mount namespace of the caller's own (private_mounts), so that
no other process of the machine ever walks into it.
"""

import ctypes
import errno
import os
import struct
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNS = 0x00020000
_MS_NOSUID, _MS_NODEV, _MS_REC, _MS_PRIVATE = 2, 4, 0x4000, 0x40000
_MNT_DETACH = 2

_LOOKUP, _FORGET, _GETATTR, _OPEN, _READ, _RELEASE, _FLUSH, _INIT, _INTERRUPT, _BATCH_FORGET = (
    1, 2, 3, 14, 15, 18, 25, 26, 36, 42)
_NO_REPLY = (_FORGET, _BATCH_FORGET, _INTERRUPT)  # the kernel wants no answer to these; a hung server sends none
_IN_HEADER = struct.Struct("<IIQQIIIHH")
_OUT_HEADER = struct.Struct("<IiQ")
_ROOT, _FILE = 1, 2
_FILE_SIZE = 1 << 20


def _check(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, "%s: %s" % (what, os.strerror(code)))


def private_mounts():
    """Moves the calling thread, and every process it starts later, into a mount namespace of its own whose mounts
    propagate nowhere. False where that is not possible (no root, no namespaces)."""
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        return False
    if _libc.unshare(_CLONE_NEWNS) != 0:
        return False
    _check(_libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None), "mount --make-rprivate /")
    return True


def _attr(node):
    mode = 0o40755 if node == _ROOT else 0o100644
    size = 0 if node == _ROOT else _FILE_SIZE
    now = int(time.time())
    # ino, size, blocks, atime, mtime, ctime, their nanoseconds, mode, nlink, uid, gid, rdev, blksize, flags
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, (size + 511) // 512, now, now, now, 0, 0, 0, mode,
                       2 if node == _ROOT else 1, 0, 0, 0, 4096, 0)


class HungFs:
    def __init__(self, mount_point, file_name):
        self.mount_point = mount_point
        self.file_name = file_name.encode()
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.held = []            # unique ids of the reads not answered yet
        self.released = False
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % self.fd
        _check(_libc.mount(b"hung", mount_point.encode(), b"fuse", _MS_NOSUID | _MS_NODEV, options.encode()),
               "mount fuse")
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def wait_read(self, timeout):
        """True once a read has come in and is being held."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not self.held:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def release(self):
        with self.lock:
            self.released = True
            held, self.held = self.held, []
        for unique in held:
            self._reply(unique, -errno.EIO)

    def close(self):
        self.release()
        _libc.umount2(self.mount_point.encode(), _MNT_DETACH)

    def _reply(self, unique, error, payload=b""):
        try:
            os.write(self.fd, _OUT_HEADER.pack(_OUT_HEADER.size + len(payload), error, unique) + payload)
        except OSError:
            pass  # the request was interrupted or the connection is gone

    def _serve(self):
        while True:
            try:
                request = os.read(self.fd, 1 << 21)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted
            _, opcode, unique, node, _, _, _, _, _ = _IN_HEADER.unpack_from(request)
            body = request[_IN_HEADER.size:]
            if opcode in _NO_REPLY:
                continue
            self._answer(opcode, unique, node, body)

    def _answer(self, opcode, unique, node, body):
        if opcode == _INIT:
            major, minor, readahead, _ = struct.unpack_from("<IIII", body)
            # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write, time_gran,
            # max_pages, map_alignment, flags2, unused
            self._reply(unique, 0, struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), readahead, 0, 16, 12, 1 << 17,
                                               1, 32, 0, 0, *([0] * 7)))
        elif opcode == _LOOKUP:
            if node == _ROOT and body.rstrip(b"\0") == self.file_name:
                self._reply(unique, 0, struct.pack("<QQQQII", _FILE, 0, 3600, 3600, 0, 0) + _attr(_FILE))
            else:
                self._reply(unique, -errno.ENOENT)
        elif opcode == _GETATTR:
            self._reply(unique, 0, struct.pack("<QII", 3600, 0, 0) + _attr(node))
        elif opcode == _OPEN:
            self._reply(unique, 0, struct.pack("<QII", 0, 0, 0))
        elif opcode == _READ:
            with self.changed:
                if not self.released:
                    self.held.append(unique)
                    self.changed.notify_all()
                    return
            self._reply(unique, -errno.EIO)
        elif opcode in (_FLUSH, _RELEASE):
            self._reply(unique, 0)
        else:
            self._reply(unique, -errno.ENOSYS)
