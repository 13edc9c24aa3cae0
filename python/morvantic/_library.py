"""The adapter to the compiled library: one ``propagate_orbit`` call per propagation, its
conventions turned into a trajectory that covers exactly [start, end].

The library's conventions, by family: the Runge-Kutta driver returns ``n`` accepted steps
(``n + 1`` points) and lands its summed epoch on the end; the symplectic driver returns ``n``
points, the last one strictly before the end epoch it is given, and never stores that end.
Both sum their steps, one rounding each. The valid points are copied into bytes of exactly
their length and the library's solution is freed at once.
"""

import math

import numpy as np

from .constants import SECONDS_PER_DAY
from .errors import PropagationError
from .force_model import acceleration_at
from .methods import RUNGE_KUTTA
from .morvantic_c import ffi, lib
from .trajectory import Trajectory

BYTES_PER_POINT = 64  # t, jd and six state doubles


def driver_end(method, span, h0):
    """The end epoch, in days from the start, to ask of the library for a span in seconds."""
    if method.family == RUNGE_KUTTA:
        return span / SECONDS_PER_DAY
    # The symplectic driver never stores its end epoch; half a step more makes its last point the end.
    return (span + 0.5 * h0) / SECONDS_PER_DAY


def _times_of_the_steps(solution, count, job):
    """Replaces the library's times of a fixed-step run by those of the steps it took. It sums
    its steps, one rounding each, and after 10^5 steps of a few seconds that sum is off by up
    to about 1e-7 s, millimetres at orbital speed. The steps themselves are known: a
    symplectic run takes equal steps of h0; a fixed-step Runge-Kutta run takes h0 until the
    driver shortens a step to reach the end (after a step, when h / 86400 + jd passes the end;
    the shortened step is (end - jd) * 86400). So the times are i * h0, one rounding each,
    then for Runge-Kutta the few shortened steps added on, replayed from the driver's epochs."""
    times = np.arange(count, dtype=np.float64)
    times *= job.h0
    if job.method.family == RUNGE_KUTTA:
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


def _land_on_end(solution, count, span, mass):
    """Moves the last point from the time the steps add up to onto the span itself; returns
    the number of points to keep.

    The time the last state was integrated to may differ from the span by about 1e-7 s after
    1e5 Runge-Kutta steps, a millimetre at orbital speed (far less for the equal symplectic
    steps). A second-order Taylor step of the force model bridges that gap to far below a
    nanometre. When the Runge-Kutta steps had already reached the span and only the library's
    summed epoch lagged behind, its extra, very short step is dropped instead.
    """
    times = solution.t
    last = count - 1
    if last >= 2 and times[last - 1] >= span:
        last -= 1
    gap = span - times[last]
    if gap != 0.0 and abs(gap) <= 1e-6 * span:
        row = solution.y[last]
        x, y, z, vx, vy, vz = ffi.unpack(row, 6)  # one read and one write of the C row
        ax, ay, az = acceleration_at(x, y, z, mass)
        half_gap_squared = 0.5 * gap * gap
        row[0:6] = [x + gap * vx + half_gap_squared * ax, y + gap * vy + half_gap_squared * ay,
                    z + gap * vz + half_gap_squared * az, vx + gap * ax, vy + gap * ay, vz + gap * az]
        times[last] = span
    return last + 1


def integrate(job, state):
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
    method = job.method
    problem = ffi.new("Problem *", (0.0, job.driver_end, job.spacecraft, state))
    solution = lib.propagate_orbit(problem[0], method.solver[0], method.solver_type, job.h0, job.tol)
    if solution == ffi.NULL:
        raise MemoryError(f"the library could not allocate the {method.name!r} solution from {job.start!r} to "
                          f"{job.end!r} days")
    runge_kutta = method.family == RUNGE_KUTTA
    try:
        n = solution.n
        count = n + 1 if runge_kutta else max(n, 1)
        # A first step clamped to the span may land its epoch one rounding past the end.
        complete = solution.jd[count - 1] >= job.driver_end if runge_kutta else n == job.steps + 1
        if complete:
            if method.fixed_step:
                _times_of_the_steps(solution, count, job)
            count = _land_on_end(solution, count, job.span, job.spacecraft[0])
        # In this force model a non-finite component makes the whole state NaN from then on,
        # so the last point tells whether any is non-finite.
        finite = all(map(math.isfinite, ffi.unpack(solution.y[count - 1], 6)))
        # One copy each, into bytes: arrays over an immutable buffer stay read-only for good.
        t = ffi.buffer(solution.t, 8 * count)[:]
        jd = None if method.fixed_step else ffi.buffer(solution.jd, 8 * count)[:]
        y = ffi.buffer(solution.y, 48 * count)[:]
    finally:
        lib.free_solver_solution(solution)
    return t, jd, y, count, complete and finite


def trajectory(job, copied):
    """The Trajectory of integrate's result, or the PropagationError that it shows."""
    name, mass = job.method.name, job.spacecraft[0]
    if job.h0 == 0.0:
        return Trajectory(np.zeros(1), np.array([job.start]), np.array([copied]), name, 0, 0.0, mass)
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
        return Trajectory(t, jd, y, name, count - 1, job.h0, mass)
    if not all(map(math.isfinite, y[-1].tolist())):
        reached = int(np.argmin(np.isfinite(y).all(axis=1))) - 1
        raise PropagationError(f"{name!r} propagation stopped at epoch {float(jd[reached])!r} days "
                               f"(t = {float(t[reached])!r} s) before the end epoch {job.end!r}: the state became "
                               f"non-finite", float(jd[reached]))
    raise PropagationError(f"{name!r} propagation stopped at epoch {float(jd[-1])!r} days "
                           f"(t = {float(t[-1])!r} s) before the end epoch {job.end!r}: the integrator could "
                           f"make no further progress", float(jd[-1]))
