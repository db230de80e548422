"""A slow disk under one file: a FUSE server, spoken over /dev/fuse without libfuse, mounted over an existing regular
file, which it serves from memory (read, write, append, truncate) while it answers every fsync and fdatasync late,
as a busy or nearly full disk does. The file keeps the owner and mode it had; what was in it is read once at mount,
and what is written stays in the server's memory: the file underneath is unchanged after close().

  with SlowFs(path, sync_delay=2.0) as fs:    # each sync answered (success) 2 s after it came in
      ...
      fs.syncs                                 # syncs answered so far

  with SlowFs(path) as fs:                     # no delay given: every sync held until the test lets it go
      fs.wait_sync(timeout)                    # True once some sync is being held
      fs.release()                             # every held sync, and every later one, answered at once with success

Only syncs wait: the data already sit in the server's memory, so a released sync succeeds. While a sync waits the
kernel holds the file's inode lock, so other writes to the file wait behind it, as on a real disk.

Needs root and /dev/fuse. Mount in a mount namespace of the caller's own (hung_fs.private_mounts) before the
processes that must see the file start: a namespace they make themselves copies the mount, and nothing else on the
machine meets it. close() unmounts it (lazily) and lets every held sync go first.
"""

import ctypes
import errno
import os
import struct
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_MS_NOSUID, _MS_NODEV = 2, 4
_MNT_DETACH = 2

_FORGET, _GETATTR, _SETATTR, _OPEN, _READ, _WRITE, _RELEASE, _FSYNC, _FLUSH, _INIT, _INTERRUPT, _BATCH_FORGET = (
    2, 3, 4, 14, 15, 16, 18, 20, 25, 26, 36, 42)
_NO_REPLY = (_FORGET, _BATCH_FORGET, _INTERRUPT)
_IN_HEADER = struct.Struct("<IIQQIIIHH")
_OUT_HEADER = struct.Struct("<IiQ")
_READ_IN = struct.Struct("<QQII")       # fh, offset, size, read flags (the rest is not needed)
_WRITE_IN = struct.Struct("<QQIIQII")   # fh, offset, size, write flags, lock owner, flags, padding
_SETATTR_IN = struct.Struct("<IIQQ")    # valid, padding, fh, size (the rest is not needed)
_FATTR_SIZE = 1 << 3
_ROOT = 1


def _check(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, "%s: %s" % (what, os.strerror(code)))


class SlowFs:
    def __init__(self, path, sync_delay=None):
        self.path = path
        self.sync_delay = sync_delay
        status = os.stat(path)
        self.owner = (status.st_uid, status.st_gid)
        self.mode = status.st_mode
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.held = []            # unique ids of the syncs not answered yet
        self.released = False
        self.syncs = 0            # syncs answered
        self.timers = []
        self.closed = False
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        options = "fd=%d,rootmode=%o,user_id=0,group_id=0,allow_other" % (self.fd, self.mode & 0o170000)
        try:
            _check(_libc.mount(b"slow", path.encode(), b"fuse", _MS_NOSUID | _MS_NODEV, options.encode()),
                   "mount fuse")
        except OSError:
            os.close(self.fd)
            raise
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def wait_sync(self, timeout):
        """True once a sync has come in and is being held."""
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
            held = list(self.held)
        for unique in held:
            self._answer_sync(unique)

    def close(self):
        for timer in self.timers:
            timer.cancel()
        self.release()
        self.closed = True
        _libc.umount2(self.path.encode(), _MNT_DETACH)
        os.close(self.fd)

    def _reply(self, unique, error, payload=b""):
        try:
            os.write(self.fd, _OUT_HEADER.pack(_OUT_HEADER.size + len(payload), error, unique) + payload)
        except OSError:
            pass  # the request was interrupted or the connection is gone

    def _answer_sync(self, unique):
        with self.lock:
            if unique not in self.held:
                return  # already answered: by release() before its timer ran, or the other way round
            self.held.remove(unique)
            self.syncs += 1
        self._reply(unique, 0)

    def _attr_out(self):
        size = len(self.data)
        now = int(time.time())
        # ino, size, blocks, atime, mtime, ctime, their nanoseconds, mode, nlink, uid, gid, rdev, blksize, flags
        attr = struct.pack("<QQQQQQIIIIIIIIII", _ROOT, size, (size + 511) // 512, now, now, now, 0, 0, 0, self.mode,
                           1, self.owner[0], self.owner[1], 0, 4096, 0)
        return struct.pack("<QII", 0, 0, 0) + attr  # valid for no time: the size changes under the kernel's feet

    def _serve(self):
        while True:
            try:
                request = os.read(self.fd, 1 << 21)
            except OSError as e:
                if not self.closed and e.errno in (errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted everywhere
            _, opcode, unique, _, _, _, _, _, _ = _IN_HEADER.unpack_from(request)
            if opcode in _NO_REPLY:
                continue
            self._answer(opcode, unique, request[_IN_HEADER.size:])

    def _answer(self, opcode, unique, body):
        if opcode == _INIT:
            major, minor, readahead, _ = struct.unpack_from("<IIII", body)
            # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write, time_gran,
            # max_pages, map_alignment, flags2, unused
            self._reply(unique, 0, struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), readahead, 0, 16, 12, 1 << 17,
                                               1, 32, 0, 0, *([0] * 7)))
        elif opcode == _GETATTR:
            self._reply(unique, 0, self._attr_out())
        elif opcode == _SETATTR:
            valid, _, _, size = _SETATTR_IN.unpack_from(body)
            if valid & _FATTR_SIZE:
                with self.lock:
                    del self.data[size:]
                    self.data.extend(bytes(size - len(self.data)))
            self._reply(unique, 0, self._attr_out())
        elif opcode == _OPEN:
            self._reply(unique, 0, struct.pack("<QII", 0, 0, 0))
        elif opcode == _READ:
            _, offset, size, _ = _READ_IN.unpack_from(body)
            self._reply(unique, 0, bytes(self.data[offset:offset + size]))
        elif opcode == _WRITE:
            _, offset, size, _, _, _, _ = _WRITE_IN.unpack_from(body)
            data = body[_WRITE_IN.size:_WRITE_IN.size + size]
            with self.lock:
                self.data.extend(bytes(max(0, offset - len(self.data))))
                self.data[offset:offset + len(data)] = data
            self._reply(unique, 0, struct.pack("<II", len(data), 0))
        elif opcode == _FSYNC:
            self._hold_sync(unique)
        elif opcode in (_FLUSH, _RELEASE):
            self._reply(unique, 0)
        else:
            self._reply(unique, -errno.ENOSYS)

    def _hold_sync(self, unique):
        with self.changed:
            if self.released:
                self.syncs += 1
                answer_now = True
            else:
                self.held.append(unique)
                self.changed.notify_all()
                answer_now = False
        if answer_now:
            self._reply(unique, 0)
        elif self.sync_delay is not None:
            timer = threading.Timer(self.sync_delay, self._answer_sync, (unique,))
            timer.daemon = True
            self.timers.append(timer)
            timer.start()
