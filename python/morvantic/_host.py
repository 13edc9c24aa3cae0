"""What this machine offers the package: memory for results and cores for threads."""

import math
import os


def memory_bytes():
    """Physical memory, or the control group's limit where that is smaller."""
    try:
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        total = math.inf
    try:
        with open("/sys/fs/cgroup/memory.max") as limit:
            total = min(total, int(limit.read()))
    except (OSError, ValueError):  # no such file, or "max"
        pass
    return total


MEMORY_BYTES = memory_bytes()


def available_bytes():
    """Memory this process may still take: the system's available memory, or what the control
    group's limit leaves, whichever is smaller."""
    available = MEMORY_BYTES
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    available = min(available, int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as limit, open("/sys/fs/cgroup/memory.current") as current:
            available = min(available, int(limit.read()) - int(current.read()))
    except (OSError, ValueError):  # no such file, or "max"
        pass
    return max(available, 0)


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1
