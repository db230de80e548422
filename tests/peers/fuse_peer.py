"""What the FUSE servers among the test peers share, spoken over /dev/fuse without libfuse: the mount, the loop that
reads the kernel's requests and answers them, and requests held unanswered until the test lets them go. A process
whose request is held waits in the kernel; only the server's answer frees it, since a request already handed to the
server outlives even SIGKILL.

A file system is a subclass of FuseServer (hung_fs.HungFs, slow_fs.SlowFs). It sets what it serves, then calls
FuseServer's constructor, which mounts it and starts serving; its answer() answers its own opcodes and passes the rest
on, and a request it means to hold goes to hold(); its answer_held() says how a held request is answered once the test
lets it go:

  fs.wait_held(timeout)      # True once some request is being held
  fs.release()               # every held request, and every later one at once, answered by answer_held()

Needs root and /dev/fuse. Mount in a mount namespace of the caller's own (private_mounts), so that no other process of
the machine ever walks into it. close() lets every held request go, then unmounts lazily.
"""

import errno
import os
import struct
import threading
import time

import mount_namespace

LOOKUP, FORGET, GETATTR, SETATTR, UNLINK, OPEN, READ, WRITE, RELEASE, FSYNC, FLUSH, INIT, INTERRUPT, BATCH_FORGET = (
    1, 2, 3, 4, 10, 14, 15, 16, 18, 20, 25, 26, 36, 42)
_NO_REPLY = (FORGET, BATCH_FORGET, INTERRUPT)  # the kernel wants no answer to these; a hung server sends none
_IN_HEADER = struct.Struct("<IIQQIIIHH")
_OUT_HEADER = struct.Struct("<IiQ")
_READ_IN = struct.Struct("<QQII")       # fh, offset, size, read flags (the rest is not needed)
_WRITE_IN = struct.Struct("<QQIIQII")   # fh, offset, size, write flags, lock owner, flags, padding
_SETATTR_IN = struct.Struct("<IIQQ")    # valid, padding, fh, size (the rest is not needed)
_FATTR_SIZE = 1 << 3
_MAX_REQUEST = 1 << 21  # above the largest write the INIT answer lets the kernel send, with its headers
ROOT = 1  # the node of the mount's root


def private_mounts():
    """A mount namespace of the caller's own (mount_namespace.private_mounts), where FUSE can be mounted. False where
    that is not possible (no root, no /dev/fuse, no namespaces)."""
    return os.path.exists("/dev/fuse") and mount_namespace.private_mounts()


def attr(node, size, mode, nlink, owner=(0, 0)):
    """The attributes of a node, times now."""
    now = int(time.time())
    # ino, size, blocks, atime, mtime, ctime, their nanoseconds, mode, nlink, uid, gid, rdev, blksize, flags
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, (size + 511) // 512, now, now, now, 0, 0, 0, mode, nlink,
                       owner[0], owner[1], 0, 4096, 0)


def attr_out(valid, attributes):
    """The answer to GETATTR or SETATTR: attributes the kernel may keep for valid seconds."""
    return struct.pack("<QII", valid, 0, 0) + attributes


class FuseServer:
    """Mounts a file system at mount_point, whose root is a directory or a regular file as root_mode says, and serves
    it from a thread of its own until close(). Requests are answered on that thread, a held one on whichever thread
    lets it go. Subclasses set what they answer with before calling this constructor: requests come at once."""

    def __init__(self, source, mount_point, root_mode):
        self.mount_point = mount_point
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)  # a request was held
        self.held = []            # unique ids of the requests held unanswered; guarded by lock
        self.released = False     # guarded by lock
        self.closed = False       # set under lock; from then on nothing is written to fd and the loop ends
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        options = "fd=%d,rootmode=%o,user_id=0,group_id=0,allow_other" % (self.fd, root_mode & 0o170000)
        try:
            mount_namespace.mount(source, mount_point, "fuse", mount_namespace.MS_NOSUID | mount_namespace.MS_NODEV,
                                  options)
        except OSError:
            os.close(self.fd)
            raise
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def wait_held(self, timeout):
        """True once a request has come in and is being held."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not self.held:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def release(self):
        """Lets every held request go, and every later one at once."""
        with self.lock:
            self.released = True
            held = list(self.held)
        for unique in held:
            self.let_go(unique)

    def close(self):
        """Releases, then unmounts lazily: a process may still be inside the file system. Once the loop leaves its
        read, no descriptor of the device is left and the kernel fails whatever is still asked of it."""
        self.release()
        mount_namespace.unmount_lazily(self.mount_point)
        with self.lock:
            self.closed = True
            os.close(self.fd)

    def hold(self, unique):
        """Holds the request unanswered until release(); after it, lets it go at once. True if it is held."""
        with self.changed:
            if not self.released:
                self.held.append(unique)
                self.changed.notify_all()
                return True
        self.answer_held(unique)
        return False

    def let_go(self, unique):
        """Answers a held request unless it was let go already: release() and a subclass's own timer may both try."""
        with self.lock:
            if unique not in self.held:
                return
            self.held.remove(unique)
        self.answer_held(unique)

    def answer_held(self, unique):
        """Answers a request that hold() took, as the subclass's file system does once let go."""
        raise NotImplementedError

    def answer(self, opcode, unique, node, body):
        """Answers what every file system here answers alike; a subclass answers its own opcodes and passes the rest
        on to this."""
        if opcode == OPEN:
            self.reply(unique, 0, struct.pack("<QII", 0, 0, 0))  # file handle, open flags, padding
        elif opcode in (FLUSH, RELEASE):
            self.reply(unique, 0)
        else:
            self.reply(unique, -errno.ENOSYS)

    # A subclass that keeps its file's bytes in self.data (a bytearray, guarded by lock) serves them with these.
    def resize_file(self, body):
        """The size change a SETATTR asks for, if it asks for one; the caller answers with the attributes."""
        valid, _, _, size = _SETATTR_IN.unpack_from(body)
        if valid & _FATTR_SIZE:
            with self.lock:
                del self.data[size:]
                self.data.extend(bytes(size - len(self.data)))

    def answer_read(self, unique, body):
        _, offset, size, _ = _READ_IN.unpack_from(body)
        with self.lock:
            data = bytes(self.data[offset:offset + size])
        self.reply(unique, 0, data)

    def answer_write(self, unique, body):
        _, offset, size, _, _, _, _ = _WRITE_IN.unpack_from(body)
        data = body[_WRITE_IN.size:_WRITE_IN.size + size]
        with self.lock:
            self.data.extend(bytes(max(0, offset - len(self.data))))
            self.data[offset:offset + len(data)] = data
        self.reply(unique, 0, struct.pack("<II", len(data), 0))

    def reply(self, unique, error, payload=b""):
        with self.lock:
            if self.closed:
                return
            try:
                os.write(self.fd, _OUT_HEADER.pack(_OUT_HEADER.size + len(payload), error, unique) + payload)
            except OSError:
                pass  # the request was interrupted or the connection is gone

    def _serve(self):
        while not self.closed:
            try:
                request = os.read(self.fd, _MAX_REQUEST)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted everywhere; EBADF: closed
            _, opcode, unique, node, _, _, _, _, _ = _IN_HEADER.unpack_from(request)
            body = request[_IN_HEADER.size:]
            if opcode == INIT:
                self._answer_init(unique, body)
            elif opcode not in _NO_REPLY:
                self.answer(opcode, unique, node, body)

    def _answer_init(self, unique, body):
        _, minor, readahead, _ = struct.unpack_from("<IIII", body)
        # major, minor, max_readahead, flags, max_background, congestion_threshold, max_write, time_gran,
        # max_pages, map_alignment, flags2, unused
        self.reply(unique, 0, struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), readahead, 0, 16, 12, 1 << 17, 1, 32,
                                          0, 0, *([0] * 7)))
