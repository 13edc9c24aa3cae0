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
    return max(min(available, _limited_room()), 0)


# Resource limits (ulimit -v, ulimit -d) and the size of what each counts in /proc/self/status.
_LIMITS = (("RLIMIT_AS", "VmSize:"), ("RLIMIT_DATA", "VmData:"))


def _limited_room():
    """What the process's address-space and data-segment limits leave it, or inf without limits."""
    try:
        import resource
    except ImportError:  # not on a POSIX system
        return math.inf
    room = math.inf
    sizes = None
    for name, field in _LIMITS:
        try:
            soft = resource.getrlimit(getattr(resource, name))[0]
        except (AttributeError, OSError, ValueError):
            continue
        if soft == resource.RLIM_INFINITY or soft < 0:
            continue
        if sizes is None:
            sizes = _status_sizes()
        room = min(room, soft - sizes.get(field, 0))
    return room


def _status_sizes():
    sizes = {}
    try:
        with open("/proc/self/status") as status:
            for line in status:
                key, _, value = line.partition("\t")
                if key in ("VmSize:", "VmData:"):
                    sizes[key] = int(value.split()[0]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return sizes


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1
