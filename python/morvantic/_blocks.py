"""Blocks of propagations on the engine's own threads, for propagate_many.

``engine/fleet.cpp`` runs a block's propagations one after another, as ``_library.integrate``
runs one, and writes their points contiguously with the package's Julian dates already applied;
``engine/fleet_pool.cpp`` runs a batch's blocks on its threads without the interpreter lock,
while the caller's thread makes each finished block's trajectories: a few views into the
block's arrays, which the views keep alive. Results are those of ``_library.integrate`` and
``_library.trajectory`` bit for bit, errors with the same messages.
"""

import functools
import math
import operator

import numpy as np

from . import _library
from ._engine import ffi, lib
from .errors import PropagationError
from .events import EventTable
from .trajectory import Trajectory, dated, from_engine

# Above this much engine work per propagation, the lock's share of a propagation is too small
# to matter, and a block would only hold more memory at once.
BLOCKS_PAY_BELOW = 0.05  # seconds, estimated
_LAST = 16
# Taylor, symplectic and Runge-Kutta runs in lanes of this many (engine/fleet.cpp): 0 the widest the
# processor holds, 1 none.
LANES = 0


def _take(fleet, field, count, shape):
    """The block's array ``field`` as a read-only numpy array that frees it when the last view goes."""
    pointer = getattr(fleet, field)
    setattr(fleet, field, ffi.NULL)  # the array's now, whatever happens next
    owner = ffi.gc(pointer, lib.morvantic_free)
    view = memoryview(ffi.buffer(owner, count * 8)).toreadonly()
    return np.frombuffer(view, dtype=np.float64).reshape(shape)


def block_options(job, output, budget):
    """The engine's record of how a block of ``job`` with ``output`` is advanced and dated."""
    method = job.method
    room, largest = _library._chunk_sizes(job, output)
    return ffi.new("MorvanticBlockOptions *", {
        "first_room": room, "largest_room": largest, "attempts": max(1, _library._WORK_PER_CHUNK // method.stages),
        "check_at": output.max_points or _library._FIRST_BUDGET_CHECK, "budget": output.max_points or budget,
        "start": job.start, "end": job.end, "dates_from_t": output.mode != _library.POINTS or method.fixed_step,
        "lanes": LANES})


def engine_options(job, output, budget):
    """The engine's records (run options, block options) for blocks of ``job`` with ``output``."""
    return _library.run_options(job, output), block_options(job, output, budget)


def results(job, fleet, output, budget, release):
    """The trajectory (with its start epoch), or the error, of each run of the engine's block
    ``fleet``, which ``release()`` frees once its arrays are taken; ``Cancelled`` where the stop
    flag ended one. ``budget`` is the points a propagation may hold past ``_library``'s first
    check."""
    method = job.method
    count = fleet.count
    try:
        status = ffi.unpack(fleet.status, count)
        if lib.MORVANTIC_CANCELLED in status:
            raise _library.Cancelled()  # the block's points go with it, before any array holds them
        total = fleet.total
        if total:
            t, jd, y = _take(fleet, "t", total, (total,)), _take(fleet, "jd", total, (total,)), \
                _take(fleet, "y", 6 * total, (total, 6))
        first = ffi.unpack(fleet.first, count + 1)
        steps = ffi.unpack(fleet.steps, count)
        every_run_has_points = all(map(operator.lt, first, first[1:]))
        if not every_run_has_points:
            # What only an error reads, copied whole: unpacked, it cost a short run's engine time.
            held = np.frombuffer(ffi.buffer(fleet.held, count * ffi.sizeof("size_t")), dtype=np.uintp).copy()
            last = np.frombuffer(ffi.buffer(fleet.last, _LAST * count * 8), dtype=np.float64).copy()
    finally:
        release()
    # The Python a propagation costs runs under the interpreter lock, one thread at a time, while
    # the engine's work runs on every core: so each trajectory is three views and its slots set.
    name, mass, h0, forces = method.name, job.spacecraft[0], job.h0, job.forces
    epoch = job.epoch if job.linear_jd else False
    if epoch is not False and _TERMINATED not in status and every_run_has_points:
        # Every run reached its end with points (the block's usual case): one loop, no branches.
        n = total // count
        if total == n * count and _same_rows(t, n) and _same_rows(jd, n):
            # The same times for all (final states, samples): one read-only view serves every run.
            t, jd = t[:n], jd[:n]
            return [from_engine(t, jd, y[a:b], name, k, h0, mass, epoch, forces)
                    for a, b, k in zip(first, first[1:], steps)]
        return [from_engine(t[a:b], jd[a:b], y[a:b], name, k, h0, mass, epoch, forces)
                for a, b, k in zip(first, first[1:], steps)]
    results = []
    append = results.append
    for k in range(count):
        a, b = first[k], first[k + 1]
        if b <= a:
            append(error(job, status[k], int(held[k]), budget, last[_LAST * k:_LAST * (k + 1)].tolist(), output))
        elif status[k] == _TERMINATED:
            # A block takes one terminal event at most: the last point is where it met it.
            stopped_by, direction = output.events.block_stop()
            events = EventTable([stopped_by], [direction], t[b - 1:b], y[b - 1:b], jd0=job.start)
            append(job.dated(Trajectory(t[a:b], jd[a:b], y[a:b], name, steps[k], h0, mass, events=events,
                                        stopped_by=stopped_by, forces=forces)))
        elif epoch is False:
            append(dated(from_engine(t[a:b], jd[a:b], y[a:b], name, steps[k], h0, mass, None, forces), job.epoch,
                         False))
        else:
            append(from_engine(t[a:b], jd[a:b], y[a:b], name, steps[k], h0, mass, epoch, forces))
    return results


_TERMINATED = lib.MORVANTIC_TERMINATED


def _same_rows(values, n):
    """Whether ``values``, taken as rows of ``n``, holds the same bits in every row."""
    rows = values.view(np.uint64).reshape(-1, n)
    return bool((rows == rows[0]).all())


def error(job, status, held, budget, last, output):
    """The error that ``_library`` raises for a propagation that ended as ``status``."""
    method = job.method
    if status == lib.MORVANTIC_REFUSED:
        return MemoryError(f"the engine could not open the {method.name!r} propagation from {job.start!r} to "
                           f"{job.end!r} days")
    if status == lib.MORVANTIC_OVER_BUDGET:
        budget = output.max_points or budget
        return MemoryError(f"the {method.name!r} propagation from {job.start!r} to {job.end!r} days holds {held} "
                           f"points, more than its budget of {budget} points "
                           f"({budget * _library._BYTES_HELD_PER_POINT:.3g} bytes; max_points= sets it)")
    if status == lib.MORVANTIC_FAILED:
        return MemoryError(f"the engine ran out of memory in the {method.name!r} propagation from {job.start!r} "
                           f"to {job.end!r} days")
    non_finite = not all(map(math.isfinite, last[2:8]))
    try:
        _library.trajectory(job, (None, None, None, 0, False, (last[8], last[9], non_finite, status), None, False),
                            output)
    except PropagationError as exc:
        return exc
    raise AssertionError("a propagation that did not reach its end gave no error")  # pragma: no cover


def pooled(tasks, threads, stop, wait=0.05):
    """Run ``tasks``, each (job, states (n, 6) contiguous float64, output, budget), on ``threads``
    threads of the engine's own, and yield (task index, ``results``' list for its block) as blocks
    finish: None for the list of a block the engine could not hold, a ``Cancelled`` for one that
    ``stop[0]`` ended; and None after each ``wait`` seconds in which none finished, so that the
    caller may show progress and take Ctrl-C. Closing the generator early stops the blocks
    running."""
    # The records and buffers the engine's tasks point to live as long as the pool.
    records, kept, entries = {}, [], []
    for job, states, output, budget in tasks:
        key = (id(job), id(output), budget)
        if key not in records:
            records[key] = engine_options(job, output, budget)
        options, block = records[key]
        buffer = ffi.from_buffer("double[]", states)
        kept.append(buffer)
        entries.append({"options": options, "block": block, "count": len(states), "states": buffer,
                        "events": output.events.block if output.events else ffi.NULL})
    table = ffi.new("MorvanticFleetTask[]", entries) if entries else ffi.NULL
    # One thread takes turns with the caller, so that a batch on one thread keeps to one core.
    pool = lib.morvantic_fleet_pool_start(table, len(entries), threads, stop, threads == 1)
    if pool == ffi.NULL:  # no thread or no memory for one: every block another way
        for k in range(len(entries)):
            yield k, None
        return
    index, fleet = ffi.new("size_t *"), ffi.new("MorvanticFleet **")
    finished = False
    try:
        while True:
            got = lib.morvantic_fleet_pool_next(pool, wait, index, fleet)
            if got < 0:
                finished = True
                return
            if got == 0:
                yield None
                continue
            k, made = index[0], fleet[0]
            if made == ffi.NULL:
                lib.morvantic_fleet_pool_release(pool, k)
                yield k, None
                continue
            job, _, output, budget = tasks[k]
            try:
                made = results(job, made, output, budget, functools.partial(lib.morvantic_fleet_pool_release, pool, k))
            except _library.Cancelled as exc:
                made = exc
            yield k, made
    finally:
        if not finished:
            stop[0] = 1
        lib.morvantic_fleet_pool_close(pool)
