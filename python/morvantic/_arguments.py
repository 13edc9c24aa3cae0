"""Checks of a propagation's arguments and the step each method will take.

Every argument is checked before any call into the library, so a refused argument is an
exception naming it, never a message from the library.
"""

import math

import numpy as np

from . import _library
from ._checks import finite_number, real_array, real_number
from ._host import MEMORY_BYTES
from .constants import SECONDS_PER_DAY
from .methods import METHODS
from .spacecraft import Spacecraft

_DEFAULT_SPACECRAFT = Spacecraft()


class Job:
    """Checked options of a propagation, shared by every state it is applied to.

    ``h0`` is the step handed to the library (0 for an empty span), ``steps`` the number of
    equal steps of a symplectic run (None otherwise) and ``driver_end`` the end epoch, in days
    from the start, that the library is asked to reach.
    """

    __slots__ = ("start", "end", "method", "driver_end", "h0", "tol", "spacecraft", "steps")

    def __init__(self, start, end, method, h0, tol, spacecraft, steps):
        self.start, self.end, self.method, self.h0, self.tol, self.steps = start, end, method, h0, tol, steps
        self.spacecraft = (spacecraft.mass, spacecraft.aerodynamic_area, spacecraft.drag_coefficient)
        self.driver_end = _library.driver_end(method, (end - start) * SECONDS_PER_DAY, h0) if h0 else 0.0

    @property
    def span(self):
        return (self.end - self.start) * SECONDS_PER_DAY


def method_of(method):
    if type(method) is not str:
        raise TypeError(f"method must be a string, got {type(method).__name__}")
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}; got {method!r}")
    return METHODS[method]


def job(start, end, method, step, tol, spacecraft):
    method = method_of(method)
    start = finite_number("start", start, " of days")
    end = finite_number("end", end, " of days")
    if end < start:
        raise ValueError(f"end must not precede start: got start={start!r} and end={end!r} days")
    step = method.default_step if step is None else real_number("step", step)
    if not 0.0 < step < math.inf:
        raise ValueError(f"step must be a positive finite number of seconds, got {step!r}")
    tol = real_number("tol", tol)
    if not 0.0 <= tol < math.inf:
        raise ValueError(f"tol must be a finite number >= 0, got {tol!r}")
    if tol == 0.0 and method.family == "runge-kutta":
        raise ValueError(f"tol must be > 0 for the Runge-Kutta method {method.name!r}: a tolerance of 0 accepts "
                         f"no step")
    if spacecraft is None:
        spacecraft = _DEFAULT_SPACECRAFT
    elif not isinstance(spacecraft, Spacecraft):
        raise TypeError(f"spacecraft must be a morvantic.Spacecraft or None, got {type(spacecraft).__name__}")

    span = (end - start) * SECONDS_PER_DAY
    if not math.isfinite(span):
        raise ValueError(f"the span from start={start!r} to end={end!r} days is too long to express in seconds")
    if span == 0.0:
        return Job(start, end, method, 0.0, tol, spacecraft, 0)
    if not math.isfinite(span / step):
        raise ValueError(f"step={step!r} s is too small for a span of {span!r} s: their ratio overflows")
    if method.fixed_step:
        points = span / step + 1.0
        needed = 2.0 * points * _library.BYTES_PER_POINT  # the library's solution and its copy, side by side
        if not needed <= MEMORY_BYTES:
            raise ValueError(f"step={step!r} s over a span of {span!r} s needs about {points:.3g} points "
                             f"({needed:.3g} bytes with the copy), more than the {MEMORY_BYTES:.3g} bytes of "
                             f"memory; use a larger step or a shorter span")
    if method.family == "runge-kutta":
        # The library takes its first step unshortened; clamping it keeps the last point on end.
        return Job(start, end, method, min(step, span), tol, spacecraft, None)
    steps = max(math.ceil(span / step), 1)
    h = span / steps
    while h > step:  # the quotient may round up past step
        steps += 1
        h = span / steps
    return Job(start, end, method, h, tol, spacecraft, steps)


def state(value):
    """The six state values as floats, or TypeError/ValueError."""
    if type(value) in (list, tuple) and len(value) == 6 and all(type(v) is float for v in value):
        values = list(value)  # the common case, without a round trip through numpy
    else:
        array = real_array("state", value)
        if array.shape != (6,):
            raise ValueError(f"state must be six numbers (x, y, z in m, vx, vy, vz in m/s), got shape {array.shape}")
        values = array.tolist()
    if not all(map(math.isfinite, values)):
        raise ValueError(f"state must be six finite numbers, got {values}")
    if values[0] == 0.0 and values[1] == 0.0 and values[2] == 0.0:
        raise ValueError("state's position must not be the origin (the force model is singular there)")
    return values


def states(values):
    """Checked values of every state; an error names the first bad one by its index (``index``)."""
    if isinstance(values, np.ndarray):
        array = real_array("states", values)
        if array.ndim != 2 or array.shape[1] != 6:
            raise ValueError(f"states must have shape (n, 6), got {array.shape}")
        rows = array.tolist()
        bad = ~np.isfinite(array).all(axis=1) | (array[:, :3] == 0.0).all(axis=1)
        candidates = [int(np.argmax(bad))] if bad.any() else []
    elif isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"states must be a sequence of states, got {type(values).__name__}")
    else:
        rows = list(values)
        candidates = range(len(rows))
    for index in candidates:
        try:
            rows[index] = state(rows[index])
        except (TypeError, ValueError) as exc:
            raise indexed(exc, index) from None
    return rows


def indexed(exc, index):
    """``exc`` again, its message prefixed with the state's index and that index in ``index``."""
    from .errors import PropagationError

    message = f"states[{index}]: {exc}"
    if isinstance(exc, PropagationError):
        return PropagationError(message, exc.epoch, index)
    error = type(exc)(message)
    error.index = index
    return error
