"""One memory budget for the pages read at once on the whole machine, by every adapter running.

The budget is the memory available to this process: the system's (MemAvailable), or less where
the process runs in a control group with a memory limit (cgroup v2 or v1), which MemAvailable does
not show. It is cut into SLOTS equal shares, each a lock file in a folder of the user's: a page
takes as many shares as its pixels need before it is rendered, and gives them back when it has
been read, so that adapters running side by side (several imports at once) wait for one another
instead of each taking a whole budget. A lock held by a process goes with the process, however it
ends: no share is ever lost.
"""
import contextlib
import fcntl
import math
import os
import stat
import tempfile

# What a page costs while it is read, per pixel: Tesseract holds about 13 bytes per pixel of the
# page (more than rendering or checking the page in Python), with room to spare.
BYTES_PER_PIXEL = 16
# The pixels of the pages read at once: about 1 GiB with the budget above, so that with the
# interpreters themselves the adapters stay within 1.5 GiB (three of the largest pages at once,
# or as many 200 dpi letter pages as there are cores).
PIXELS_IN_FLIGHT = 64_000_000
SLOTS = 64


def proc_memory_available(proc="/proc"):
    try:
        with open(os.path.join(proc, "meminfo")) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key == "MemAvailable":
                    return int(value.split()[0]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def read_number(path):
    """The number in a control group file, None when it is absent, unreadable or "max"."""
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text)
    except (OSError, ValueError):
        return None


def cgroup_memory_available(proc="/proc", cgroups="/sys/fs/cgroup"):
    """The memory the process's control groups leave it (the tightest of its group and the groups
    above it: limit less usage), or None where no limit applies."""
    try:
        with open(os.path.join(proc, "self", "cgroup")) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    left = []
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if controllers == "":
            root, limit_file, usage_file = cgroups, "memory.max", "memory.current"
        elif "memory" in controllers.split(","):
            root, limit_file, usage_file = os.path.join(cgroups, "memory"), "memory.limit_in_bytes", \
                "memory.usage_in_bytes"
        else:
            continue
        folder = os.path.normpath(os.path.join(root, path.lstrip("/")))
        while folder.startswith(os.path.normpath(root)):
            limit = read_number(os.path.join(folder, limit_file))
            # cgroup v1 gives no limit as a number near 2^63.
            if limit is not None and limit < 2 ** 60:
                left.append(max(0, limit - (read_number(os.path.join(folder, usage_file)) or 0)))
            if folder == os.path.normpath(root):
                break
            folder = os.path.dirname(folder)
    return min(left) if left else None


def memory_available(proc="/proc", cgroups="/sys/fs/cgroup"):
    known = [value for value in (proc_memory_available(proc), cgroup_memory_available(proc, cgroups))
             if value is not None]
    return min(known) if known else None


def pixels_in_flight():
    """The budget of pixels of the pages read at once: PIXELS_IN_FLIGHT, or less when less than
    twice that much memory is available."""
    available = memory_available()
    if available is None:
        return PIXELS_IN_FLIGHT
    return min(PIXELS_IN_FLIGHT, available // 2 // BYTES_PER_PIXEL)


def shares_folder():
    """The folder of the shares' lock files, the user's own, made when missing; None where no such
    folder can be had (the pages then keep to this adapter's budget alone)."""
    base = os.environ.get("XDG_RUNTIME_DIR") or tempfile.gettempdir()
    folder = os.path.join(base, "quorvel-ocr-budget-%d" % os.getuid())
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    try:
        info = os.lstat(folder)
    except OSError:
        return None
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        return None
    return folder


def shares_needed(pixels, budget):
    """The shares a page of `pixels` takes of a budget of `budget` pixels: all of them at most."""
    if budget <= 0:
        return SLOTS
    return max(1, min(SLOTS, math.ceil(pixels * SLOTS / budget)))


@contextlib.contextmanager
def shares(pixels, budget):
    """Holds the shares of the machine's budget that a page of `pixels` needs, waiting for them."""
    folder = shares_folder()
    if folder is None:
        yield
        return
    held = {}
    try:
        with lock_file(os.path.join(folder, "taking")) as taking:
            fcntl.flock(taking, fcntl.LOCK_EX)  # one process gathers shares at a time: no deadlock
            needed = shares_needed(pixels, budget)
            for slot in range(SLOTS):
                if len(held) == needed:
                    break
                fd = open_lock(os.path.join(folder, "share-%02d" % slot))
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    os.close(fd)
                    continue
                held[slot] = fd
            for slot in range(SLOTS):  # too few shares free: wait for the others to be given back
                if len(held) == needed:
                    break
                if slot not in held:
                    held[slot] = open_lock(os.path.join(folder, "share-%02d" % slot))
                    fcntl.flock(held[slot], fcntl.LOCK_EX)
        yield
    finally:
        for fd in held.values():
            os.close(fd)


def open_lock(path):
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)


@contextlib.contextmanager
def lock_file(path):
    fd = open_lock(path)
    try:
        yield fd
    finally:
        os.close(fd)
