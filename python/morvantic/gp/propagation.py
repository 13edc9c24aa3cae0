"""SGP4 as a propagation method: ``propagate(entry, start, end, method="sgp4", every=...)``.

The maintained ``sgp4`` package computes every state, through its vectorised ``SatrecArray``
a block of satellites at a time, over all the sample times at once; no Python runs per
satellite per time. Its TEME states are turned into GCRF by one matrix and its rate per time
(``morvantic.teme``), the same for every satellite, applied in nine array products. A
catalogue too large for one core runs on a pool of processes (``SatrecArray.sgp4`` holds the
interpreter lock), each writing its blocks into one shared result array, of which every
``Trajectory`` is a view: memory is the states' arrays and one shared time axis.

An SGP4 error (the eccentricity out of range, the satellite decayed) at any time of a
satellite's span is that satellite's ``PropagationError``, its ``epoch`` the last sample
reached before it.
"""

import atexit
import concurrent.futures
import concurrent.futures.process
import math
import mmap
import multiprocessing
import os
import sys
import tempfile

import numpy as np
from sgp4.api import SGP4_ERRORS, SatrecArray

from .. import _arguments
from .._checks import real_number, whole_number
from .._host import available_bytes, cores
from ..epochs import Epoch
from ..errors import PropagationError
from ..force_model import DEFAULT_MASS
from ..teme import apply, teme_matrices
from ..trajectory import Trajectory, dated
from .catalogue import Entry, _satrec

__all__ = ["DEFAULT_EVERY", "error_text", "propagate", "propagate_many", "states"]

DEFAULT_EVERY = 60.0  # s, the cadence of an SGP4 trajectory when none is given
_BLOCK = 256  # satellites a task
_CACHED = 32  # satellites a SatrecArray call
_PROCESSES_PAY_FROM = 4_000_000  # satellite-times: below, one process is quicker than a pool's handouts
_KM = 1000.0


def error_text(code):
    return f"SGP4 error {int(code)}: {SGP4_ERRORS.get(int(code), 'unknown')}"


class _Plan:
    """The sample times of an SGP4 run: elapsed seconds ``t``, the day counts ``jd`` of the
    trajectory, the UTC two-part dates SGP4 takes, and the TEME -> GCRF matrices."""

    def __init__(self, start, end, duration, every, output, earth_orientation):
        self.start, self.end, self.span, self.epoch = _arguments.epochs(start, end, duration)
        origin = self.epoch if self.epoch is not None else Epoch(self.start)
        if output not in ("points", "final"):
            raise ValueError(f"output must be 'points' or 'final', got {output!r}")
        every = DEFAULT_EVERY if every is None else real_number("every", every)
        if not 0.0 < every < math.inf:
            raise ValueError(f"every must be a positive finite number of seconds, got {every!r}")
        if output == "final":
            t = np.array([0.0, self.span]) if self.span else np.array([0.0])
        else:
            count = math.floor(abs(self.span) / every)
            if count > 1e9:
                raise ValueError(f"every={every!r} s gives {count} samples over {self.span!r} s; give a longer every")
            # Back in time where the end precedes the start: SGP4 is a function of time either way.
            t = np.arange(count + 1, dtype=np.float64) * (every if self.span >= 0.0 else -every)
            if t[-1] != self.span:
                t = np.append(t, self.span)
        self.every, self.t = every, t
        epochs = origin + t
        self.jd = np.asarray(self.start + t / 86400.0, dtype=np.float64) if self.epoch is None or (
            self.epoch.scale != "UTC") else np.asarray(epochs.jd, dtype=np.float64)
        utc = epochs.utc
        self.utc1, self.utc2 = np.ravel(utc.jd1).astype(np.float64), np.ravel(utc.jd2).astype(np.float64)
        self.matrix, self.rate, self.earth_orientation = teme_matrices(epochs, earth_orientation)
        for array in (self.t, self.jd):
            array.flags.writeable = False


def _run_block(records, utc1, utc2, matrix, rate, out):
    """SGP4 of ``records`` at the UTC dates, into ``out`` (k, n, 6) GCRF; per satellite the
    first failing sample and its code (-1, 0 where none failed) and its least squared distance
    from the centre (km²)."""
    first, codes, lowest = np.full(len(records), -1), np.zeros(len(records), dtype=np.int64), np.zeros(len(records))
    # A few satellites at a time, so that SGP4's arrays are still in the cache when they are turned
    # into GCRF: six times quicker than the whole block's arrays at once.
    for k in range(0, len(records), _CACHED):
        part = records[k:k + _CACHED]
        errors, r, v = SatrecArray([_satrec(record) for record in part]).sgp4(utc1, utc2)
        failed = errors != 0
        first[k:k + len(part)] = np.where(failed.any(axis=1), failed.argmax(axis=1), -1)
        codes[k:k + len(part)] = errors[np.arange(len(part)), np.maximum(first[k:k + len(part)], 0)]
        # Only a satellite inside the sphere of the equatorial radius can meet the surface: the
        # impact is looked for in those alone.
        lowest[k:k + len(part)] = np.nanmin(np.einsum("ijk,ijk->ij", r, r), axis=1, initial=np.inf)
        r *= _KM
        v *= _KM
        apply(r, v, matrix, rate, out[k:k + len(part)])
    return first, codes, lowest


# --- processes ------------------------------------------------------------------------------

_POOL = []


def _pool(workers):
    if _POOL and _POOL[0][0] != workers:
        _POOL.pop()[1].shutdown()
    if not _POOL:
        # spawn: a fork of a process with threads (a Dask worker, a thread pool) may deadlock. A
        # spawned process runs the main script again, which a script read from standard input
        # does not allow: those fork.
        main = getattr(sys.modules.get("__main__"), "__file__", None)
        context = multiprocessing.get_context("spawn" if main is None or os.path.isfile(main) else "fork")
        _POOL.append((workers, concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)))
    return _POOL[0][1]


@atexit.register
def _close_pool(wait=True):
    while _POOL:
        _POOL.pop()[1].shutdown(wait=wait, cancel_futures=True)


def _worker_block(path, shape, first, records, utc1, utc2, matrix, rate):
    with open(path, "r+b") as stream:
        mapped = mmap.mmap(stream.fileno(), 0)
    try:
        out = np.frombuffer(mapped, dtype=np.float64).reshape(shape)[first:first + len(records)]
        result = _run_block(records, utc1, utc2, matrix, rate, out)
        del out
        return result
    finally:
        mapped.close()


def _shared_array(shape):
    """A zero-filled array over a file-backed shared mapping (in /dev/shm where there is one),
    its path for the workers; the name goes once they are done, the memory with the array."""
    directory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    handle, path = tempfile.mkstemp(prefix="morvantic-sgp4-", dir=directory)
    try:
        size = max(int(np.prod(shape)) * 8, 8)
        os.ftruncate(handle, size)
        mapped = mmap.mmap(handle, size)
    except BaseException:
        os.unlink(path)
        raise
    finally:
        os.close(handle)
    return np.frombuffer(mapped, dtype=np.float64)[:int(np.prod(shape))].reshape(shape), path


def _check_room(n, m):
    """MemoryError, before any work, for states that would take more than half the memory
    available, or more than the shared memory file system holds (where a full one would end
    the processes writing to it with SIGBUS)."""
    needed = n * m * 6 * 8
    room = available_bytes() / 2
    if os.path.isdir("/dev/shm") and n * m >= _PROCESSES_PAY_FROM:
        info = os.statvfs("/dev/shm")
        room = min(room, info.f_bavail * info.f_frsize)
    if needed > room:
        raise MemoryError(f"{n} satellites at {m} times need {needed / 1e9:.3g} GB of states, more than the "
                          f"{room / 1e9:.3g} GB this machine has room for; propagate the catalogue in parts, or "
                          f"sample it with a longer every")


def states(records, plan, workers=None, ready=None):
    """(y (n_sat, n_t, 6) GCRF, first failing sample per satellite, its SGP4 code, its least
    squared distance from the centre in km²). ``ready(first, count, y, first, codes)`` is called
    in this thread as each block of satellites is done, while the others run."""
    n, m = len(records), len(plan.t)
    _check_room(n, m)
    processes = min(workers or cores(), math.ceil(n / _BLOCK))
    if (workers is None and n * m < _PROCESSES_PAY_FROM) or multiprocessing.current_process().daemon:
        processes = 1  # (a daemon, such as a Dask worker's process, may not start processes)
    first, codes, lowest = np.full(n, -1), np.zeros(n, dtype=np.int64), np.zeros(n)
    if processes <= 1:
        y = np.empty((n, m, 6))
        view = y.view()
        view.flags.writeable = False
        for k in range(0, n, _BLOCK):
            first[k:k + _BLOCK], codes[k:k + _BLOCK], lowest[k:k + _BLOCK] = _run_block(
                records[k:k + _BLOCK], plan.utc1, plan.utc2, plan.matrix, plan.rate, y[k:k + _BLOCK])
            if ready is not None:
                ready(k, len(records[k:k + _BLOCK]), view, first, codes)
        return y, first, codes, lowest
    y, path = _shared_array((n, m, 6))
    y.flags.writeable = False  # the processes write it; here it is the trajectories' states
    try:
        # Blocks small enough that the processes finish together, large enough to fill SatrecArray.
        block = max(1, min(_BLOCK * 4, math.ceil(n / (4 * processes))))
        pending = list(range(0, n, block))
        for attempt in (1, 2):
            futures = {}
            try:
                pool = _pool(processes)
                for k in pending:
                    futures[pool.submit(_worker_block, path, (n, m, 6), k, records[k:k + block], plan.utc1, plan.utc2,
                                        plan.matrix, plan.rate)] = k
                for future in concurrent.futures.as_completed(futures):
                    k = futures[future]
                    got = future.result()
                    first[k:k + len(got[0])], codes[k:k + len(got[0])], lowest[k:k + len(got[0])] = got
                    pending.remove(k)
                    if ready is not None:
                        ready(k, len(got[0]), y, first, codes)
                break
            except BaseException as exc:
                for future in futures:
                    future.cancel()
                broken = isinstance(exc, concurrent.futures.process.BrokenProcessPool)
                if broken or isinstance(exc, KeyboardInterrupt):
                    # Ctrl-C reaches the workers too, and a worker that died (killed, out of
                    # memory) breaks the pool: a new one is started for what is left, once.
                    _close_pool(wait=False)
                if not broken or attempt == 2:
                    raise
    finally:
        os.unlink(path)
    return y, first, codes, lowest


# --- the API --------------------------------------------------------------------------------

def _entries(catalogue):
    if isinstance(catalogue, Entry):
        return [catalogue]
    if isinstance(catalogue, (str, os.PathLike)):
        from .catalogue import read

        catalogue = read(catalogue)
    entries = list(catalogue)
    for k, entry in enumerate(entries):
        if not isinstance(entry, Entry):
            raise TypeError(f"method 'sgp4' propagates GP element sets (morvantic.gp.read entries); item {k} is a "
                            f"{type(entry).__name__}")
    return entries


def _check_options(step, tol, max_points, forces=None):
    if tol is not None:
        raise ValueError("method 'sgp4' takes no tol: it is an analytical theory, not an integrator")
    if forces is not None:
        raise ValueError("method 'sgp4' takes no forces: its perturbations are SGP4's own")
    if step is not None:
        step = real_number("step", step)
        if not 0.0 < step < math.inf:
            raise ValueError(f"step must be a positive finite number of seconds, got {step!r}")
    if max_points is not None:
        max_points = whole_number("max_points", max_points)
    return step


def _result(k, entry, plan, y, first, codes, single):
    """Satellite ``k``'s Trajectory, a view of its states, or its PropagationError."""
    if first[k] >= 0:
        reached = float(plan.jd[first[k] - 1]) if first[k] > 0 else float(plan.jd[0])
        message = f"{error_text(codes[k])} at t = {float(plan.t[first[k]])!r} s"
        if single:
            return PropagationError(f"{entry.where()} ({entry.catalog_number}): {message}", reached)
        return PropagationError(f"states[{k}]: {message} (catalogue number {entry.catalog_number}, {entry.where()})",
                                reached, k)
    trajectory = Trajectory(plan.t, plan.jd, y[k], "sgp4", max(len(plan.t) - 1, 0), plan.every, DEFAULT_MASS)
    return dated(trajectory, plan.epoch) if plan.epoch is not None else trajectory


def _with_events(trajectories, events, impact, lowest):
    from ..constants import EARTH_RADIUS
    from .events import locate

    return [t if isinstance(t, BaseException) or (not events and not lowest[k] < (EARTH_RADIUS / _KM) ** 2)
            else locate(t, events, impact) for k, t in enumerate(trajectories)]


def propagate(entry, start, end=None, *, duration=None, step=None, tol=None, spacecraft=None, every=None,
              output="points", max_points=None, progress=False, events=None, impact=True, forces=None,
              earth_orientation="auto"):
    """The SGP4 trajectory of one GP ``entry`` (``morvantic.gp.read``) from ``start`` to ``end``,
    sampled every ``every`` seconds (default ``step``, else 60 s) from the start and at the end, in
    GCRF; ``output="final"`` the start and end alone. See ``morvantic.propagate``."""
    return propagate_many([_entries(entry)[0]], start, end, duration=duration, step=step, tol=tol, every=every,
                          output=output, max_points=max_points, events=events, impact=impact, workers=1,
                          forces=forces, earth_orientation=earth_orientation, _single=True)[0]


def propagate_many(catalogue, start, end=None, *, duration=None, workers=None, progress=False, step=None, tol=None,
                   spacecraft=None, every=None, output="points", max_points=None, on_error="raise", events=None,
                   impact=True, forces=None, earth_orientation="auto", _single=False):
    """SGP4 of every entry of ``catalogue`` (a ``Catalogue``, a sequence of entries or a GP file)
    over the same epochs, on ``workers`` processes (default: every core, where the catalogue is
    large enough to gain). ``on_error="skip"`` leaves a failed satellite's ``PropagationError``
    in its place."""
    entries = _entries(catalogue)
    if on_error not in ("raise", "skip"):
        raise ValueError(f"on_error must be 'raise' or 'skip', got {on_error!r}")
    if workers is not None:
        workers = whole_number("workers", workers)
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
    step = _check_options(step, tol, max_points, forces)
    plan = _Plan(start, end, duration, every if every is not None else step, output, earth_orientation)
    if events is not None or impact:
        from .events import check

        check(events)
    if max_points is not None and len(plan.t) > max_points:
        raise MemoryError(f"{len(plan.t)} samples a satellite exceed max_points={max_points}")
    results = [None] * len(entries)
    bar = None
    if progress and not callable(progress):
        from ..propagation import _progress_bar

        bar = _progress_bar(len(entries), "satellite")
    update = progress if callable(progress) else (bar.update if bar is not None else None)

    def ready(first_index, count, y, first, codes):
        # A block's Trajectory objects are made while the processes compute the others.
        for k in range(first_index, first_index + count):
            results[k] = _result(k, entries[k], plan, y, first, codes, _single)
        if update is not None:
            update(count)

    try:
        lowest = states([entry.record for entry in entries], plan, workers, ready)[3]
    finally:
        if bar is not None:
            bar.close()
    failed = [result for result in results if isinstance(result, PropagationError)]
    if failed and (on_error == "raise" or _single):
        raise failed[0]
    if events or impact:
        results = _with_events(results, events, impact, lowest)
    return results
