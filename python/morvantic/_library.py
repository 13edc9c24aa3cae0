"""The adapter to the compiled engine: a propagation advanced in chunks of a few milliseconds of
work, whose points land in numpy arrays the package owns.

The engine applies the library's conventions as the points come (the times of a fixed-step
run's steps, the last state landed on the span; see ``engine/run.cpp``), so each chunk is final
as written. Between chunks Python runs: a pending Ctrl-C raises there, a progress bar moves and
the memory budget is checked, and whatever happens the engine's run is closed, which releases
everything it holds.
"""

import math
import threading

import numpy as np

from . import _host
from ._engine import ffi, lib
from .constants import SECONDS_PER_DAY
from ._custom_events import CustomSearch as _CustomSearch
from .errors import PropagationError
from .events import EventTable
from .methods import SYMPLECTIC
from .trajectory import Trajectory

BYTES_PER_POINT = 64  # t, jd and six state doubles
POINTS, SAMPLES, FINAL = lib.MORVANTIC_POINTS, lib.MORVANTIC_SAMPLES, lib.MORVANTIC_FINAL
_WORK_PER_CHUNK = 60_000  # stage evaluations, a few milliseconds
_FIRST_CHUNK, _LARGEST_CHUNK = 1024, 1 << 16  # points; chunks grow geometrically in between
# A point held costs its chunk's room and, once the run ends, its place in the joined arrays.
_BYTES_HELD_PER_POINT = 2 * BYTES_PER_POINT
_FIRST_BUDGET_CHECK = 1 << 20  # points; below this no run needs the memory figures read


def default_budget(held, share=1):
    """Points a propagation may hold: half the memory available to the process, counting what
    the run holds already, shared by ``share`` propagations at once."""
    available = _host.available_bytes() + held * _BYTES_HELD_PER_POINT
    return max(int(available / 2 / _BYTES_HELD_PER_POINT / share), 1000)


def driver_end(method, span, h0):
    """The end epoch, in days from the start, to ask of the driver for a span in seconds (the
    Taylor method covers the span itself)."""
    if method.family != SYMPLECTIC:
        return span / SECONDS_PER_DAY
    # The symplectic driver never stores its end epoch; half a step more makes its last point the end.
    return (span + 0.5 * h0) / SECONDS_PER_DAY


class Cancelled(BaseException):
    """Raised between chunks of a propagation whose batch has been stopped."""


class Output:
    """What a propagation keeps: its points, samples every ``every`` seconds, or the end alone.

    ``max_points`` bounds the points held; between chunks ``progress`` is called with the
    seconds reached, and ``cancelled()``, when true, ends the propagation with ``Cancelled``.
    """

    __slots__ = ("mode", "every", "max_points", "share", "progress", "cancelled", "events")

    def __init__(self, mode=POINTS, every=0.0, max_points=None, share=1, progress=None, cancelled=None, events=None):
        self.mode, self.every, self.max_points, self.share = mode, every, max_points, share
        self.progress, self.cancelled = progress, cancelled
        self.events = events  # morvantic.events.Prepared, or None


_EVERY_POINT = Output()


def _chunk_sizes(job, output):
    """Room for the first chunk and the later ones: a fixed-step run's points are known."""
    if output.mode == FINAL:
        return 1, 1
    if output.mode == SAMPLES:
        expected = math.floor(job.span / output.every) + 2
    elif job.method.fixed_step:
        expected = (job.steps if job.steps is not None else math.ceil(job.span / job.h0)) + 2
    else:
        return _FIRST_CHUNK, _LARGEST_CHUNK
    first = int(min(max(expected, 1), _LARGEST_CHUNK))
    return first, _LARGEST_CHUNK


def run_options(job, output):
    """The engine's run record of ``job`` with ``output``'s mode and cadence; the model's handle
    is kept alive by ``job.forces``."""
    options = ffi.new("MorvanticRunOptions *")
    options.method = job.method.index
    options.mass, options.area, options.drag_coefficient, options.reflectivity = job.spacecraft
    options.span, options.driver_end, options.h0, options.tol = job.span, job.driver_end, job.h0, job.tol
    options.expected_points = job.steps + 1 if job.steps is not None else 0
    options.mode, options.every = output.mode, output.every
    options.model = job.forces.handle
    options.backward = job.direction < 0.0
    return options


def integrate(job, state, output=_EVERY_POINT, steps=None, options=None):
    """Runs the engine and returns what it wrote: (t, jd, y) arrays of exactly their length, the
    steps taken, whether the run reached the end with a finite state, and the last point (t, jd,
    state) reached with a finite state. ``steps`` (a ``_variational.StepLog``), where given,
    takes the run's step ends as it goes. Only this part runs in propagate_many's threads.
    ``options``, where given, is ``run_options(job, output)`` made before (the engine copies
    it, so runs may share one)."""
    if job.h0 == 0.0:
        return state  # equal epochs: the state alone, without the library
    method = job.method
    if options is None:
        options = run_options(job, output)
    run = lib.morvantic_run_open(options, state)
    if run == ffi.NULL:
        raise MemoryError(f"the engine could not open the {method.name!r} propagation from {job.start!r} to "
                          f"{job.end!r} days")
    events = output.events if output.events else None
    if events is not None and not events.attach(run):
        lib.morvantic_run_close(run)
        raise MemoryError(f"the engine could not take the events of the {method.name!r} propagation")
    if steps is not None and not steps.attach(run):
        lib.morvantic_run_close(run)
        raise MemoryError(f"the engine could not log the steps of the {method.name!r} propagation")
    custom = _CustomSearch(events, job, state, options.model) if events is not None and events.custom else None
    attempts = max(1, _WORK_PER_CHUNK // method.stages)
    room, largest = _chunk_sizes(job, output)
    written = ffi.new("size_t *")
    last = ffi.new("double[8]")
    chunks, held = [], 0
    budget, check_at = output.max_points, output.max_points or _FIRST_BUDGET_CHECK
    # The thread's spare room, this run's until it ends: a run started from a callback between
    # chunks (a custom event's function) makes its own.
    buffers, spare = None, getattr(_spare, "room", None)
    _spare.room = None
    try:
        status = lib.MORVANTIC_RUNNING
        while status == lib.MORVANTIC_RUNNING:
            if buffers is None or buffers[0] != room:
                if spare is not None and spare[0] == room:
                    buffers, spare = spare, None
                else:
                    buffers = _pointed(_buffers(room, held, budget, job))
            _, t, jd, y, t_at, jd_at, y_at = buffers
            status = lib.morvantic_run_advance(run, room, attempts, t_at, jd_at, y_at, written)
            count = written[0]
            if steps is not None:
                steps.take(run)
            if count:
                if 2 * count < room:  # a few samples: copied out, and the room serves the next chunk
                    chunks.append((t[:count].copy(), jd[:count].copy(), y[:count].copy()))
                else:
                    chunks.append((t[:count], jd[:count], y[:count]))
                    buffers = None
                held += count
                if count == room:
                    room = min(2 * room, largest)
            # The events found are held as the points are (a LEO day's nodes: 32 rows).
            holding = held + lib.morvantic_run_event_count(run) + (len(custom.found) if custom is not None else 0)
            if holding > check_at:
                if budget is None:  # the default, read once the run holds enough for it to matter
                    budget = check_at = default_budget(holding, output.share)
                if holding > budget:
                    events = f" and {holding - held} events" if holding > held else ""
                    raise MemoryError(f"the {method.name!r} propagation from {job.start!r} to {job.end!r} days "
                                      f"holds {held} points{events}, more than its budget of {budget} points "
                                      f"({budget * _BYTES_HELD_PER_POINT:.3g} bytes; max_points= sets it)")
            if output.progress is not None and lib.morvantic_run_last(run, 0, last, last + 1, last + 2):
                output.progress(abs(last[0]))
            if output.cancelled is not None and output.cancelled():
                raise Cancelled()
            if custom is not None and custom.search(run) and status != lib.MORVANTIC_FAILED:
                status = lib.MORVANTIC_TERMINATED  # a custom event ends it; what came after goes
                _cut(chunks, custom.stop, output.mode, job.direction)
        if status == lib.MORVANTIC_FAILED:
            raise MemoryError(f"the engine ran out of memory in the {method.name!r} propagation from {job.start!r} "
                              f"to {job.end!r} days")
        steps = lib.morvantic_run_steps(run)
        lib.morvantic_run_last(run, 0, last, last + 1, last + 2)
        non_finite = not all(map(math.isfinite, ffi.unpack(last + 2, 6)))
        lib.morvantic_run_last(run, 1, last, last + 1, last + 2)
        reached = last[0], last[1], non_finite, status
        found = None
        if events is not None:
            found = events.found(run)
            if custom is not None:
                found, steps = custom.merged(found, steps)
            elif found is None and status == lib.MORVANTIC_TERMINATED:  # pragma: no cover
                raise AssertionError("a run ended by an event reported none")
            if status == lib.MORVANTIC_TERMINATED:
                non_finite = False
                reached = found[2][-1], found[2][-1] / SECONDS_PER_DAY, False, status
    except BaseException:
        # The traceback keeps this frame alive, and with it should not keep the points.
        chunks.clear()
        t = jd = y = t_at = jd_at = y_at = None
        raise
    finally:
        lib.morvantic_run_close(run)
        spare = buffers if buffers is not None else spare
        if spare is not None and spare[0] <= _FIRST_CHUNK:
            _spare.room = spare
    if output.mode == FINAL and not (chunks and chunks[0][0][0] == 0.0):  # unless an event ended it there
        chunks.insert(0, (np.zeros(1), np.zeros(1), np.array([state], dtype=np.float64)))
    if len(chunks) == 1 and (chunks[0][0].base is None or len(chunks[0][0]) == len(chunks[0][0].base)):
        t, jd, y = chunks[0]
    else:
        t, jd, y = (np.concatenate([chunk[k] for chunk in chunks]) for k in range(3))
    ended = status == lib.MORVANTIC_DONE or status == lib.MORVANTIC_TERMINATED
    return t, jd, y, steps, ended and not non_finite, reached, found, status == lib.MORVANTIC_TERMINATED


# Per thread: arrays for a first chunk and the engine's pointers to them, which most runs (a
# few samples, the end alone, a short span) fill and copy out, so that they are made once.
_spare = threading.local()


def _pointed(buffers):
    t, jd, y = buffers
    return len(t), t, jd, y, ffi.from_buffer("double[]", t), ffi.from_buffer("double[]", jd), \
        ffi.from_buffer("double[]", y)


def _buffers(room, held, budget, job):
    """Arrays for ``room`` points; where memory (or the address space) runs out, a MemoryError
    that names the points held and the budget, not numpy's bare one."""
    try:
        return np.empty(room), np.empty(room), np.empty((room, 6))
    except MemoryError:
        limit = f"its budget of {budget} points" if budget is not None else \
            f"the {_host.available_bytes():.3g} bytes still available"
        raise MemoryError(f"the {job.method.name!r} propagation from {job.start!r} to {job.end!r} days holds {held} "
                          f"points and cannot allocate room for {room} more ({room * BYTES_PER_POINT} bytes) within "
                          f"{limit}; max_points= sets its budget") from None


def _cut(chunks, stop, mode, sign=1.0):
    """Drops the points after a custom event's time (in the run's order: ``sign`` -1 for a run
    back in time) and ends the chunks on its state."""
    t_stop, jd_stop, y_stop = stop
    while chunks and sign * chunks[-1][0][0] >= sign * t_stop:  # the start too, for a stop on it: its state is the stop's
        chunks.pop()
    if chunks:
        t, jd, y = chunks[-1]
        keep = int(np.searchsorted(sign * t, sign * t_stop, side="left"))
        chunks[-1] = (t[:keep], jd[:keep], y[:keep])
    chunks.append((np.array([t_stop]), np.array([jd_stop]), np.array([y_stop])))


# What the engine's refusals of a step mean (engine/run_guard.h).
_STOPPED_BECAUSE = {
    lib.MORVANTIC_SINGULAR: "the next fixed step passed through or next to the Earth's centre, where no fixed step "
                            "can follow the orbit, or is far too long for it (the energy would change by more than "
                            "the kinetic and potential energy); give impact=True to stop at the surface, a shorter "
                            "step or an adaptive method",
    lib.MORVANTIC_UNRESOLVED_STEP: "the adaptive step shrank below what the time's resolution allows (64 units in "
                                   "the last place of the time): no step meets the tolerance there (the orbit passes "
                                   "next to the Earth's centre, or tol is too small for double precision)",
}


_COPIED_UP_TO = 4096  # doubles: below this a copy into bytes costs less than a read-only view


def _read_only(array):
    """The array over a read-only buffer (bytes, or a read-only view of its memory): no one can
    make the trajectory's arrays writeable again."""
    if array.size <= _COPIED_UP_TO:
        copy = np.frombuffer(array.tobytes())
        return copy if array.ndim == 1 else copy.reshape(array.shape)
    return np.frombuffer(memoryview(array).toreadonly(), dtype=np.float64).reshape(array.shape)


def trajectory(job, result, output=_EVERY_POINT):
    """The Trajectory of integrate's result, or the PropagationError that it shows."""
    name, mass = job.method.name, job.spacecraft[0]
    if job.h0 == 0.0:
        return Trajectory(np.zeros(1), np.array([job.start]), np.array([result], dtype=np.float64), name, 0, 0.0, mass,
                          forces=job.forces)
    t, jd, y, steps, succeeded, (reached_t, reached_jd, non_finite, status), found, terminated = result
    if succeeded:
        if output.mode != POINTS or job.method.fixed_step:
            # Times are those of the samples or of the steps, while the driver's summed epochs
            # gather one rounding per step; an adaptive run keeps the driver's epochs.
            jd = t / SECONDS_PER_DAY
            jd += job.start
        else:
            jd += job.start
        if not terminated:
            jd[-1] = job.end  # (end - start) + start need not round back to end
        table = None if found is None or not len(found[0]) else EventTable(*found, jd0=job.start)
        return Trajectory(*map(_read_only, (t, jd, y)), name, steps, job.h0, mass, events=table,
                          stopped_by=found[0][-1] if terminated else None, forces=job.forces)
    epoch = reached_t / SECONDS_PER_DAY + job.start if job.method.fixed_step else reached_jd + job.start
    why = "the state became non-finite" if non_finite else _STOPPED_BECAUSE.get(
        status, "the integrator could make no further progress")
    raise PropagationError(f"{name!r} propagation stopped at epoch {epoch!r} days (t = {reached_t!r} s) before the "
                           f"end epoch {job.end!r}: {why}", epoch)
