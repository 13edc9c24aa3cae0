"""Files of a fleet written by forked worker processes, each formatting its share on a core of
its own: threads of one process would take turns at the interpreter lock between the engine's
formatting calls (measured: 3,000 CSV files took longer on 8 threads than on one).

Each child inherits the trajectories from the fork (nothing is copied or pickled), writes every
``workers``-th file, and reports each file written over a pipe, so that a progress bar counts
files on disk; its result or its exception comes back pickled. A child that fails stops the
others; SIGTERM, SIGHUP or Ctrl-C reach every child, whose files in progress are removed as the
parent's would be (``open_atomically``), and no child outlives the call, nor a parent killed
outright (each child asks for SIGTERM when its parent dies).
"""

import os
import pickle
import select
import signal
import struct
import sys

_HEADER = struct.Struct("<cQ")
_PR_SET_PDEATHSIG = 1  # linux/prctl.h
# Below this many files a process each costs more than it saves.
FILES_PER_WORKER = 16


def workers_for(count, cores):
    """The processes worth forking for ``count`` files on ``cores`` cores: 0 to write them here."""
    # fork() after threads is safe where the C library makes it so (glibc); elsewhere (macOS's
    # system frameworks) a forked child may crash, so the files are written here.
    if not sys.platform.startswith("linux") or cores < 2:
        return 0
    workers = min(cores, count // FILES_PER_WORKER)
    return workers if workers >= 2 else 0


def _send(descriptor, kind, payload=b""):
    data = _HEADER.pack(kind, len(payload)) + payload
    while data:
        data = data[os.write(descriptor, data):]


class _Stopped(BaseException):
    """SIGTERM or SIGHUP in a child: unwinds through the cleanup of the file it writes."""


def _stopped(signum, frame):
    for each in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(each, signal.SIG_IGN)
    raise _Stopped(signum)


def _die_with(parent):
    """SIGTERM to this child when ``parent`` dies, so that no worker outlives a killed parent."""
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # it died before the request
        os.kill(os.getpid(), signal.SIGTERM)


def _child(first, step, count, write, descriptor, parent):
    """Writes files first, first + step, ...: never returns."""
    status = 0
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) != signal.SIG_IGN:  # nohup's stays
                signal.signal(signum, _stopped)
        _die_with(parent)
        total = 0
        for k in range(first, count, step):
            total += write(k)
            _send(descriptor, b"d")
        _send(descriptor, b"r", pickle.dumps(total))
    except BaseException as exc:  # _Terminated, KeyboardInterrupt and OSError alike go to the parent
        status = 1
        try:
            payload = pickle.dumps(exc)
        except Exception:
            payload = pickle.dumps(RuntimeError(f"{type(exc).__name__}: {exc}"))
        try:
            _send(descriptor, b"e", payload)
        except OSError:
            pass
    finally:
        os._exit(status)


def write_files(count, write, workers, done=None):
    """The sum of ``write(k)`` over k < ``count``, written on ``workers`` forked processes;
    ``done(n)`` is called as n more files are complete. The first error of a child is raised
    here once every child has stopped."""
    children = {}  # read end -> pid
    parent = os.getpid()
    try:
        for first in range(workers):
            read, written = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read)
                for other in children:
                    os.close(other)
                _child(first, workers, count, write, written, parent)
            os.close(written)
            children[read] = pid
        total, error, buffers, finished = 0, None, {read: b"" for read in children}, set()
        while buffers:
            ready, _, _ = select.select(list(buffers), [], [])
            for read in ready:
                chunk = os.read(read, 1 << 16)
                if not chunk:
                    os.close(read)
                    del buffers[read]
                    pid = children.pop(read)
                    status = os.waitpid(pid, 0)[1]
                    if read not in finished and error is None:  # killed before it could say why
                        error = RuntimeError(f"a worker process writing the files ended before it finished them "
                                             f"({_ending(status)}); the files it had not written are missing")
                        _stop(children.values())
                    continue
                data = buffers[read] + chunk
                while len(data) >= _HEADER.size:
                    kind, length = _HEADER.unpack_from(data)
                    if len(data) < _HEADER.size + length:
                        break
                    payload, data = data[_HEADER.size:_HEADER.size + length], data[_HEADER.size + length:]
                    if kind == b"d":
                        if done is not None:
                            done(1)
                        continue
                    finished.add(read)
                    if kind == b"r":
                        total += pickle.loads(payload)
                    elif error is None:
                        error = pickle.loads(payload)
                        if isinstance(error, _Stopped):  # a signal sent to the worker alone
                            error = RuntimeError(f"a worker process writing the files was stopped by "
                                                 f"{signal.Signals(error.args[0]).name}; the files it had not "
                                                 f"written are missing")
                        _stop(children.values())
                buffers[read] = data
        if error is not None:
            raise error
        return total
    finally:
        _stop(children.values())
        for read, pid in children.items():
            try:
                os.close(read)
            except OSError:
                pass
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


def _ending(status):
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exit status {os.WEXITSTATUS(status)}"


def _stop(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
