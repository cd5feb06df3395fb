"""Resident memory of the current process, read from /proc (tracemalloc cannot see C++ allocations)."""

from __future__ import annotations

import os


def current_rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss() -> int:
    """VmHWM, the high-water mark of this process image: ru_maxrss would carry over the
    peak of the (larger) parent that forked this process."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")
