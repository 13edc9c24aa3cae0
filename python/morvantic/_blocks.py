"""Blocks of propagations in one engine call, for propagate_many's threads.

``engine/fleet.cpp`` runs a block's propagations one after another with the interpreter lock
released, as ``_library.integrate`` runs one, and writes their points contiguously with the
package's Julian dates already applied; here each trajectory is then a few views into the
block's arrays, which the views keep alive. Results are those of ``_library.integrate`` and
``_library.trajectory`` bit for bit, errors with the same messages.
"""

import math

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


def run(job, rows, output, budget, stop):
    """The trajectory (with its start epoch), or the error, of each of ``rows`` (states);
    ``Cancelled`` once ``stop[0]`` is set. ``budget`` is the points a propagation may hold past
    ``_library``'s first check."""
    method = job.method
    states = np.ascontiguousarray(rows, dtype=np.float64).reshape(-1, 6)
    count = len(states)
    options = _library.run_options(job, output)
    block = block_options(job, output, budget)
    fleet = lib.morvantic_fleet_run(options, block, count, ffi.from_buffer("double[]", states), stop,
                                    output.events.block if output.events else ffi.NULL)
    if fleet == ffi.NULL:
        raise MemoryError(f"the engine could not allocate a block of {count} {method.name!r} propagations")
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
        # What only an error reads, copied whole: unpacked, it cost a short run's engine time.
        held = np.frombuffer(ffi.buffer(fleet.held, count * ffi.sizeof("size_t")), dtype=np.uintp).copy()
        last = np.frombuffer(ffi.buffer(fleet.last, _LAST * count * 8), dtype=np.float64).copy()
    finally:
        lib.morvantic_fleet_free(fleet)
    # The Python a propagation costs runs under the interpreter lock, one thread at a time, while
    # the engine's work runs on every core: so each trajectory is three views and its slots set.
    name, mass, h0, forces = method.name, job.spacecraft[0], job.h0, job.forces
    epoch = job.epoch if job.linear_jd else False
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
