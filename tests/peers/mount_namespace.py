"""Mounts that only the test's own processes see: a mount namespace of the caller's own, whose mounts propagate
nowhere, and the system calls to mount into it. The test peers that put a file system or a file in place
(fuse_peer.py, silent_name_server.py) mount this way.

  if mount_namespace.private_mounts():   # while the process has one thread: a namespace is made for a whole process
      mount_namespace.mount(source, target, fstype, flags, options)
"""

import ctypes
import os

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_BIND, MS_REC, MS_PRIVATE = 2, 4, 0x1000, 0x4000, 0x40000
_MNT_DETACH = 2


def private_mounts():
    """Moves the calling process, and every process it starts later, into a mount namespace of its own whose mounts
    propagate nowhere. False where that is not possible (no root, no namespaces)."""
    if os.geteuid() != 0 or _libc.unshare(_CLONE_NEWNS) != 0:
        return False
    mount("none", "/", None, MS_REC | MS_PRIVATE, None)
    return True


def mount(source, target, fstype, flags, options):
    """mount(2); raises OSError naming the mount when it fails."""
    encoded = [None if text is None else text.encode() for text in (source, target, fstype, options)]
    if _libc.mount(encoded[0], encoded[1], encoded[2], flags, encoded[3]) != 0:
        code = ctypes.get_errno()
        raise OSError(code, "mount %s on %s: %s" % (source, target, os.strerror(code)))


def unmount_lazily(target):
    """Detaches the mount now; it goes once nothing uses it any more."""
    _libc.umount2(target.encode(), _MNT_DETACH)
