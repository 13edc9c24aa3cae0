"""Propagation of states through the compiled library, one at a time or on all cores.

Every argument is checked here before any call into the library, so a refused argument is
an exception naming it, never a message from the library. Each propagation makes one call
of ``propagate_orbit``, copies the valid points into numpy arrays of exactly their length
and frees the library's solution at once.

>>> from morvantic import propagate
>>> leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
>>> trajectory = propagate(leo, 0.0, 0.5, method="yoshida8", step=600.0)
>>> len(trajectory), trajectory.step, float(trajectory.t[-1]), float(trajectory.jd[-1])
(73, 600.0, 43200.0, 0.5)
"""

import concurrent.futures
import math
import os
import threading
from dataclasses import dataclass

import numpy as np

from ._checks import finite_number, real_array, real_number
from .constants import SECONDS_PER_DAY
from .morvantic_c import ffi, lib
from .trajectory import Trajectory, acceleration_components

__all__ = ["METHODS", "PropagationError", "Spacecraft", "propagate", "propagate_many"]

METHODS = ("rk4", "rk45", "rk1012", "verlet", "yoshida4", "yoshida8")
_SYMPLECTIC_METHODS = frozenset(("verlet", "yoshida4", "yoshida8"))
_BYTES_PER_POINT = 64  # t, jd and six state doubles


_MASS_RANGE = (1e-100, 1e100)


class PropagationError(RuntimeError):
    """A propagation ended before its end epoch; ``epoch`` is the last epoch reached (days)."""

    def __init__(self, message, epoch):
        super().__init__(message)
        self.epoch = epoch


@dataclass(frozen=True)
class Spacecraft:
    """The propagated body. Only the mass enters the force model (point-mass and J2 gravity
    have no drag); the area (m^2) and drag coefficient are carried to the library as given."""

    mass: float = 1000.0
    aerodynamic_area: float = 0.0
    drag_coefficient: float = 0.0

    def __post_init__(self):
        mass = real_number("mass", self.mass)
        # The force model multiplies by the mass and divides by it again: far outside this
        # range the products overflow or lose their digits.
        if not _MASS_RANGE[0] <= mass <= _MASS_RANGE[1]:
            raise ValueError(f"mass must be a positive number of kilograms from {_MASS_RANGE[0]:g} to "
                             f"{_MASS_RANGE[1]:g}, got {mass!r}")
        object.__setattr__(self, "mass", mass)
        for name in ("aerodynamic_area", "drag_coefficient"):
            value = real_number(name, getattr(self, name))
            if not 0.0 <= value < math.inf:
                raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
            object.__setattr__(self, name, value)


_DEFAULT_SPACECRAFT = Spacecraft()


def _memory_bytes():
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


_MEMORY_BYTES = _memory_bytes()


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


_solvers = {}
_solvers_lock = threading.Lock()


def _solver(method):
    """The library's solver record for ``method``, built once; it points into static tables."""
    solver = _solvers.get(method)
    if solver is None:
        with _solvers_lock:
            solver = _solvers.get(method)
            if solver is None:
                member = "symplectic" if method in _SYMPLECTIC_METHODS else "rk"
                solver = _solvers[method] = ffi.new("Solver *", {member: getattr(lib, method)()})
    return solver


class _Job:
    """Checked options of a propagation, shared by every state it is applied to."""

    __slots__ = ("start", "end", "method", "symplectic", "driver_end", "h0", "tol", "spacecraft", "steps")

    def __init__(self, start, end, method, symplectic, driver_end, h0, tol, spacecraft, steps):
        self.start, self.end, self.method, self.symplectic, self.driver_end = start, end, method, symplectic, driver_end
        self.h0, self.tol, self.steps = h0, tol, steps
        self.spacecraft = (spacecraft.mass, spacecraft.aerodynamic_area, spacecraft.drag_coefficient)


def _check_state(state):
    """The six state values as floats, or TypeError/ValueError."""
    if type(state) in (list, tuple) and len(state) == 6 and all(type(v) is float for v in state):
        values = list(state)  # the common case, without a round trip through numpy
    else:
        array = real_array("state", state)
        if array.shape != (6,):
            raise ValueError(f"state must be six numbers (x, y, z in m, vx, vy, vz in m/s), got shape {array.shape}")
        values = array.tolist()
    if not all(map(math.isfinite, values)):
        raise ValueError(f"state must be six finite numbers, got {values}")
    if values[0] == 0.0 and values[1] == 0.0 and values[2] == 0.0:
        raise ValueError("state's position must not be the origin (the force model is singular there)")
    return values


def _job(start, end, method, step, tol, spacecraft):
    if type(method) is not str:
        raise TypeError(f"method must be a string, got {type(method).__name__}")
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}; got {method!r}")
    symplectic = method in _SYMPLECTIC_METHODS
    start = finite_number("start", start, " of days")
    end = finite_number("end", end, " of days")
    if end < start:
        raise ValueError(f"end must not precede start: got start={start!r} and end={end!r} days")
    step = real_number("step", step)
    if not 0.0 < step < math.inf:
        raise ValueError(f"step must be a positive finite number of seconds, got {step!r}")
    tol = real_number("tol", tol)
    if not 0.0 <= tol < math.inf:
        raise ValueError(f"tol must be a finite number >= 0, got {tol!r}")
    if tol == 0.0 and not symplectic:
        raise ValueError(f"tol must be > 0 for the Runge-Kutta method {method!r}: a tolerance of 0 accepts no step")
    if spacecraft is None:
        spacecraft = _DEFAULT_SPACECRAFT
    elif not isinstance(spacecraft, Spacecraft):
        raise TypeError(f"spacecraft must be a morvantic.Spacecraft or None, got {type(spacecraft).__name__}")

    span_days = end - start
    span = span_days * SECONDS_PER_DAY
    if not math.isfinite(span):
        raise ValueError(f"the span from start={start!r} to end={end!r} days is too long to express in seconds")
    if span == 0.0:
        return _Job(start, end, method, symplectic, 0.0, 0.0, tol, spacecraft, 0)
    if not math.isfinite(span / step):
        raise ValueError(f"step={step!r} s is too small for a span of {span!r} s: their ratio overflows")
    if symplectic or method == "rk4":
        points = span / step + 1.0
        needed = 2.0 * points * _BYTES_PER_POINT  # the library's solution and its copy, side by side
        if not needed <= _MEMORY_BYTES:
            raise ValueError(f"step={step!r} s over a span of {span!r} s needs about {points:.3g} points "
                             f"({needed:.3g} bytes with the copy), more than the {_MEMORY_BYTES:.3g} bytes of "
                             f"memory; use a larger step or a shorter span")
    if not symplectic:
        # The library takes its first step unshortened; clamping it keeps the last point on end.
        return _Job(start, end, method, False, span_days, min(step, span), tol, spacecraft, None)
    steps = max(math.ceil(span / step), 1)
    h = span / steps
    while h > step:  # the quotient may round up past step
        steps += 1
        h = span / steps
    # The library never stores its end epoch; half a step more makes its last point the end.
    return _Job(start, end, method, True, (span + 0.5 * h) / SECONDS_PER_DAY, h, tol, spacecraft, steps)


def _times_of_the_steps(solution, count, job):
    """Replaces the library's times of a fixed-step run by those of the steps it took. It sums
    its steps, one rounding each, and after 10^5 steps of a few seconds that sum is off by up
    to about 1e-7 s, millimetres at orbital speed. The steps themselves are known: a
    symplectic run takes equal steps of h0; rk4 takes h0 until the driver shortens a step to
    reach the end (after a step, when h / 86400 + jd passes the end; the shortened step is
    (end - jd) * 86400). So the times are i * h0, one rounding each, then for rk4 the few
    shortened steps added on, replayed from the driver's own epochs."""
    times = np.arange(count, dtype=np.float64)
    times *= job.h0
    if not job.symplectic:
        jd = np.frombuffer(ffi.buffer(solution.jd, 8 * count), dtype=np.float64)
        passed = np.flatnonzero(job.h0 / SECONDS_PER_DAY + jd[1:] > job.driver_end)
        full = count if passed.size == 0 else int(passed[0]) + 2  # points 0 .. full - 1 lie i * h0 apart
        h, t = job.h0, times[full - 1]
        for i in range(full - 1, count - 1):  # the driver's own rule, from its own epochs
            if h / SECONDS_PER_DAY + jd[i] > job.driver_end:
                h = (job.driver_end - jd[i]) * SECONDS_PER_DAY
            t = t + h
            times[i + 1] = t
    ffi.memmove(solution.t, times, 8 * count)


def _land_on_end(solution, count, span):
    """Moves the last point from the time the steps add up to onto the span itself; returns
    the number of points to keep.

    The library sums its steps, one rounding each: the time the last state was integrated to
    may differ from the span by about 1e-7 s after 1e5 Runge-Kutta steps, a millimetre at
    orbital speed (far less for the equal symplectic steps). A second-order Taylor step from
    the force model bridges that gap to far below a nanometre. When the Runge-Kutta steps had
    already reached the span and only the library's summed epoch lagged behind, its extra,
    very short step is dropped instead.
    """
    times = solution.t
    last = count - 1
    if last >= 2 and times[last - 1] >= span:
        last -= 1
    gap = span - times[last]
    if gap != 0.0 and abs(gap) <= 1e-6 * span:
        row = solution.y[last]
        x, y, z, vx, vy, vz = ffi.unpack(row, 6)  # one read and one write of the C row
        ax, ay, az = acceleration_components(x, y, z, sqrt=math.sqrt)
        half_gap_squared = 0.5 * gap * gap
        row[0:6] = [x + gap * vx + half_gap_squared * ax, y + gap * vy + half_gap_squared * ay,
                    z + gap * vz + half_gap_squared * az, vx + gap * ax, vy + gap * ay, vz + gap * az]
        times[last] = span
    return last + 1


def _run(job, state):
    return _trajectory(job, _integrate(job, state))


def _integrate(job, state):
    """Runs the library and copies its result out: (t, jd, y) as bytes, the point count and
    whether the propagation succeeded (reached the end with a finite state). Only this part
    runs in propagate_many's threads, so the interpreter lock they share is held as briefly
    as the copies allow."""
    if job.h0 == 0.0:
        return state  # equal epochs: the state alone, without the library
    # The library runs on elapsed days from 0: it sums its epochs step by step, and at the size
    # of a Julian date each of those sums would round by up to 20 microseconds. The record is
    # built here rather than by initialize_problem: every library call hands the interpreter
    # lock to another thread, which propagate_many's threads then wait for.
    problem = ffi.new("Problem *", (0.0, job.driver_end, job.spacecraft, state))
    solver_type = lib.SYMPLECTIC if job.symplectic else lib.RK
    solution = lib.propagate_orbit(problem[0], _solver(job.method)[0], solver_type, job.h0, job.tol)
    if solution == ffi.NULL:
        raise MemoryError(f"the library could not allocate the {job.method!r} solution from {job.start!r} to "
                          f"{job.end!r} days")
    fixed_step = job.symplectic or job.method == "rk4"
    try:
        n = solution.n
        count = max(n, 1) if job.symplectic else n + 1
        # A first step clamped to the span may land its epoch one rounding past the end.
        complete = n == job.steps + 1 if job.symplectic else solution.jd[count - 1] >= job.driver_end
        if complete:
            if fixed_step:
                _times_of_the_steps(solution, count, job)
            count = _land_on_end(solution, count, (job.end - job.start) * SECONDS_PER_DAY)
        # In this force model a non-finite component makes the whole state NaN from then on,
        # so the last point tells whether any is non-finite.
        finite = all(map(math.isfinite, ffi.unpack(solution.y[count - 1], 6)))
        # One copy each, into bytes: arrays over an immutable buffer stay read-only for good.
        t = ffi.buffer(solution.t, 8 * count)[:]
        jd = None if fixed_step else ffi.buffer(solution.jd, 8 * count)[:]
        y = ffi.buffer(solution.y, 48 * count)[:]
    finally:
        lib.free_solver_solution(solution)
    return t, jd, y, count, complete and finite


def _trajectory(job, copied):
    """The Trajectory of _integrate's result, or the PropagationError that it shows."""
    if job.h0 == 0.0:
        return Trajectory(np.zeros(1), np.array([job.start]), np.array([copied]), job.method, 0, 0.0)
    t_bytes, jd_bytes, y_bytes, count, succeeded = copied
    t = np.frombuffer(t_bytes, dtype=np.float64)
    y = np.frombuffer(y_bytes, dtype=np.float64).reshape(count, 6)
    if jd_bytes is None:
        # A fixed-step run's times are those of its steps, while the library's epochs gather
        # one rounding per step; an adaptive run keeps the library's epochs, landed on the end.
        jd = t / SECONDS_PER_DAY
        jd += job.start
    else:
        jd = np.frombuffer(jd_bytes, dtype=np.float64) + job.start
    if succeeded:
        jd[-1] = job.end  # (end - start) + start need not round back to end
        return Trajectory(t, jd, y, job.method, count - 1, job.h0)
    if not all(map(math.isfinite, y[-1].tolist())):
        reached = int(np.argmin(np.isfinite(y).all(axis=1))) - 1
        raise PropagationError(f"{job.method!r} propagation stopped at epoch {float(jd[reached])!r} days "
                               f"(t = {float(t[reached])!r} s) before the end epoch {job.end!r}: the state became "
                               f"non-finite", float(jd[reached]))
    raise PropagationError(f"{job.method!r} propagation stopped at epoch {float(jd[-1])!r} days "
                           f"(t = {float(t[-1])!r} s) before the end epoch {job.end!r}: the integrator could "
                           f"make no further progress", float(jd[-1]))


def propagate(state, start, end, *, method="rk1012", step=60.0, tol=1e-9, spacecraft=None):
    """Propagate ``state`` from epoch ``start`` to epoch ``end`` under point-mass and J2 gravity.

    ``state`` is six numbers (x, y, z in m, vx, vy, vz in m/s), Earth-centred with z along the
    polar axis; ``start`` and ``end`` are epochs in days (Julian dates or any day count).
    ``method`` is one of ``METHODS``: the Runge-Kutta methods "rk4" (fixed step), "rk45" and
    "rk1012" (adaptive), or the symplectic "verlet", "yoshida4" and "yoshida8" (fixed step).
    ``step`` is the fixed step, or the first step of an adaptive method, in seconds: a
    Runge-Kutta first step is clamped to the span, and a symplectic method uses the largest
    step not above ``step`` that divides the span into whole steps (``Trajectory.step``).
    ``tol`` is the Runge-Kutta error tolerance (unused by the symplectic methods).

    The trajectory's first point is ``start`` and its last is ``end`` (for the Runge-Kutta
    methods ``t[-1]`` is the span exactly, the last state moved onto it from the time the
    library's steps add up to, a gap of one rounding per step); a zero-length span gives
    the initial state alone. Invalid arguments raise TypeError or ValueError before any
    computation; a propagation that cannot reach ``end`` raises ``PropagationError``.
    """
    return _run(_job(start, end, method, step, tol, spacecraft), _check_state(state))


def _state_values(states):
    """Checked values of every state, naming the first bad one by its index."""
    if isinstance(states, np.ndarray):
        array = real_array("states", states)
        if array.ndim != 2 or array.shape[1] != 6:
            raise ValueError(f"states must have shape (n, 6), got {array.shape}")
        rows = array.tolist()
        bad = ~np.isfinite(array).all(axis=1) | (array[:, :3] == 0.0).all(axis=1)
        candidates = [int(np.argmax(bad))] if bad.any() else []
    elif isinstance(states, (str, bytes)) or not hasattr(states, "__iter__"):
        raise TypeError(f"states must be a sequence of states, got {type(states).__name__}")
    else:
        rows = list(states)
        candidates = range(len(rows))
    for index in candidates:
        try:
            rows[index] = _check_state(rows[index])
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"states[{index}]: {exc}") from None
    return rows


def propagate_many(states, start, end, *, workers=None, progress=False, method="rk1012", step=60.0, tol=1e-9,
                   spacecraft=None):
    """Propagate each of ``states`` (an (n, 6) array or a sequence of states) on a thread pool.

    The options are those of ``propagate`` and apply to every state. The library releases
    the interpreter lock, so ``workers`` threads (default: every core this process may use)
    propagate side by side. ``progress=True`` shows a progress bar (needs tqdm). Every state
    is checked before any work starts; the results are in input order and equal, bit for bit,
    to ``propagate`` calls made one after another. A failed propagation raises its error,
    naming the state's index, once the propagations already running have ended.
    """
    job = _job(start, end, method, step, tol, spacecraft)
    rows = _state_values(states)
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int):
            raise TypeError(f"workers must be an int or None, got {type(workers).__name__}")
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
    bar = None
    if progress:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True needs the optional dependency tqdm (pip install tqdm)") from None
        bar = tqdm(total=len(rows), unit="satellite")

    results = [None] * len(rows)
    pending = iter(range(len(rows)))  # shared: next() on it is atomic under the interpreter lock
    failed = []

    def work():
        # Each thread takes the next state as it finishes one: no queue, no future per state.
        for index in pending:
            if failed:
                return
            try:
                copied = _integrate(job, rows[index])
                if job.h0 != 0.0 and not copied[-1]:
                    _trajectory(job, copied)  # raises the propagation's error here, naming the index below
                results[index] = copied
            except BaseException as exc:
                failed.append(index)
                if isinstance(exc, PropagationError):
                    raise PropagationError(f"states[{index}]: {exc}", exc.epoch) from None
                raise

    try:
        count = min(workers or _cores(), len(rows))
        if count <= 1:
            for index in pending:
                results[index] = _run(job, rows[index])
                if bar is not None:
                    bar.update(1)
            return results
        with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
            threads = [pool.submit(work) for _ in range(count)]
            try:
                while concurrent.futures.wait(threads, timeout=0.1 if bar is not None else None)[1]:
                    bar.update(len(results) - results.count(None) - bar.n)
            except BaseException:
                failed.append(None)  # stop the threads after their present propagation
                raise
            for thread in threads:
                thread.result()
        if bar is not None:
            bar.update(len(results) - bar.n)
        # The arrays are made here, after the threads: under the interpreter lock they share,
        # every moment a thread holds it is one the others may wait for.
        return [_trajectory(job, copied) for copied in results]
    finally:
        if bar is not None:
            bar.close()
