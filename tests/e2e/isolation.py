"""What keeps test runs apart on one machine: each process that runs tests gets its own network
namespace (its own 127.0.0.1:8787, the address the client is built to call) and a numbered slot of
the build tree of its own (Wine prefix, stand-in CA, scratch folders), held by a lock for as long as
the process lives."""
import ctypes
import fcntl
import itertools
import os
import pathlib
import subprocess

CLONE_NEWNET = 0x40000000


def can_isolate() -> bool:
    """A network namespace of one's own needs root (CI and the development machines run as root)."""
    return os.geteuid() == 0


def own_network():
    """Moves this thread, and every process and thread it starts from now on, into a new network
    namespace whose loopback is up and holds nothing else: no other host is reachable from it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)


class Slot:
    """build/windows/e2e/slot-N, taken by the first process that can lock it; the lock ends with
    the process, so a later run reuses the slot and its prefix."""

    def __init__(self, root: pathlib.Path):
        root.mkdir(parents=True, exist_ok=True)
        for number in itertools.count():
            lock = open(root / f"slot-{number}.lock", "w")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                lock.close()
                continue
            self.number = number
            self._lock = lock
            self.path = root / f"slot-{number}"
            self.path.mkdir(exist_ok=True)
            return
