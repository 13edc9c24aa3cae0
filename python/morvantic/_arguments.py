"""Checks of a propagation's arguments and the step each method will take.

Every argument is checked before any call into the library, so a refused argument is an
exception naming it, never a message from the library.
"""

import collections.abc
import functools
import math
import numbers

import numpy as np

from . import _library, _units, _warnings
from ._checks import finite_number, real_array, real_number, text, whole_number
from ._host import MEMORY_BYTES
from .constants import SECONDS_PER_DAY
from .epochs import PLAUSIBLE_MJD, Epoch, seconds_between, shifted_julian_date
from .methods import METHODS
from .spacecraft import Spacecraft

_DEFAULT_SPACECRAFT = Spacecraft()
# The Taylor run's own limits (kTaylorMinTol, kTaylorMaxSteps in taylor/taylor_run.h), which it
# refuses to open beyond.
TAYLOR_MIN_TOL = 2.0 ** -53
TAYLOR_MAX_STEPS = 1e9


class Job:
    """Checked options of a propagation, shared by every state it is applied to.

    ``start`` and ``end`` are the epochs as Julian dates in one double each, in the start's
    scale: the days that a trajectory's ``jd`` counts. ``span`` is the exact number of seconds
    between them (in the start's scale, TAI's for UTC), its size where the end precedes the
    start, ``direction`` -1.0 then (a backward run) and 1.0 otherwise, ``epoch`` the start as an ``Epoch``, or
    None where it is a plain number (a TT Julian date that ``jd[0]`` holds exactly). ``h0`` is
    the step handed to the library (0 for an empty span), ``steps`` the number of equal steps of
    a symplectic run (None otherwise) and ``driver_end`` the end epoch, in days from the start,
    that the library is asked to reach.
    """

    __slots__ = ("start", "end", "span", "direction", "epoch", "linear_jd", "method", "driver_end", "h0", "tol",
                 "spacecraft", "steps", "forces")

    def __init__(self, epochs, method, h0, tol, spacecraft, steps, forces):
        self.start, self.end, span, self.epoch = epochs
        self.span, self.direction = abs(span), -1.0 if span < 0.0 else 1.0
        self.method, self.h0, self.tol, self.steps = method, h0, tol, steps
        # What the engine's run record carries of the spacecraft: mass, area, C_D, C_R.
        self.spacecraft = (spacecraft.mass, spacecraft.aerodynamic_area, spacecraft.drag_coefficient,
                           float(getattr(spacecraft, "reflectivity", 1.0)))
        self.forces = forces  # a morvantic.forces.Bound: the model on the job's dates
        self.driver_end = _library.driver_end(method, self.span, h0) if h0 else 0.0
        # A UTC day with a leap second is longer than 86400 s: across one, start + t / 86400 is
        # no longer the UTC Julian date of each point.
        self.linear_jd = (self.epoch is None or self.epoch.scale != "UTC"
                          or abs(self.start + self.direction * self.span / SECONDS_PER_DAY - self.end)
                          <= 4 * math.ulp(self.end))

    def dated(self, trajectory):
        """``trajectory`` with its start epoch, where it is not the plain number ``jd[0]`` holds."""
        if self.epoch is None:
            return trajectory
        from .trajectory import dated

        return dated(trajectory, self.epoch, self.linear_jd)


def method_of(method):
    method = text("method", method)  # numpy.str_ and other str subclasses are strings
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}; got {method!r}")
    return METHODS[method]


def _epoch(name, value):
    """A plain number as a float (a Julian date in TT, or any day count), anything else as one Epoch."""
    if type(value) is float or (isinstance(value, numbers.Real) and not isinstance(value, bool)):
        number = finite_number(name, value, " of days")
        if name == "start" and number < 2415020.5:
            unlikely_start(number)
        return number
    if value is None or isinstance(value, (list, np.ndarray)) or (isinstance(value, tuple) and len(value) != 2):
        raise TypeError(f"{name} must be one epoch: a Julian date (a number, in TT), a (jd1, jd2) tuple, an ISO "
                        f"8601 string, a datetime, a numpy.datetime64 or an astropy Time; got {type(value).__name__}")
    epoch = _parsed(value, name) if type(value) is str else Epoch(value, name=name)
    if epoch.shape != ():
        raise TypeError(f"{name} must be one epoch, got {epoch.shape[0] if epoch.shape else 0} of them")
    return epoch


@functools.lru_cache(maxsize=256)
def _parsed(text, name):
    """The Epoch of an ISO 8601 string, read once: epochs are immutable, and a loop over other
    ends or durations from one start reads it again and again."""
    return Epoch(text, name=name)


def unlikely_start(number):
    """Warns of a start that, as a TT Julian date, lies before 1900: with the date it probably
    means where it looks like a modified Julian date, else once per process (a day count)."""
    if not PLAUSIBLE_MJD[0] <= number < PLAUSIBLE_MJD[1] and _warnings.said(BEFORE_1900):
        return  # said already: the message's date need not be worked out again
    from ._warnings import warn, warn_once
    from .epochs import likely_meant
    from .errors import EpochWarning

    mjd, meant = likely_meant(number)
    message = f"start={number!r} is taken as a Julian date in TT; {meant}"
    if mjd:
        warn(message, EpochWarning)
    else:
        warn_once(BEFORE_1900, message + "; said once per process", EpochWarning)


BEFORE_1900 = "a start before 1900"


def _shown(value):
    return repr(value) + (" days" if isinstance(value, float) else "")


def epochs(start, end, duration=None):
    """(start, end, span, epoch) of a Job from the caller's start and end or duration: see Job."""
    first = _epoch("start", start)
    if duration is not None:
        if end is not None:
            raise ValueError(f"give end or duration, not both: got end={end!r} and duration={duration!r}")
        span = finite_number("duration", duration, " of seconds")  # negative: back in time
        last = shifted_julian_date(first, span) if type(first) is float else shifted_julian_date(None, span, first)
        if last is None:
            origin = first if isinstance(first, Epoch) else Epoch(first)
            last = float(origin.shifted(span, "duration").jd)
    elif end is None:
        raise TypeError("end must be an epoch, or give duration= in seconds; got None")
    else:
        last = _epoch("end", end)
        if isinstance(first, float) and isinstance(last, float):
            span = seconds_between(last, 0.0, first, 0.0)
        else:
            origin = first if isinstance(first, Epoch) else Epoch(first)
            last = last if isinstance(last, Epoch) else Epoch(last)
            span = float(last.seconds_since(origin, "end"))
            last = float(last.to(origin.scale).jd)
    if not math.isfinite(span):
        raise ValueError(f"the span from start={_shown(first)} to end={_shown(last)} is too long to express in "
                         f"seconds")
    if isinstance(first, Epoch):
        return float(first.jd), last, span, first
    return first, last, span, None


def model_for(forces, method):
    """The ForceModel of ``forces``, refused by name where ``method`` cannot take one of its terms."""
    from . import forces as registry

    model = registry.model_of(forces)
    if method.family == "taylor":
        from ._engine import lib

        for term in model.terms:
            if not lib.morvantic_force_term_has_series(term.kind):
                raise ValueError(f"the Taylor method {method.name!r} cannot take the force term {term.name!r}: it "
                                 f"branches on values (a shadow's edge, an atmosphere's bands), so it has no series; "
                                 f"use a Runge-Kutta method")
    if method.family == "symplectic":
        for term in model.terms:
            if term.name == "solar_pressure":
                raise ValueError(f"the symplectic method {method.name!r} cannot take the force term 'solar_pressure': "
                                 f"sunlight switches on and off with the shadow and derives from no potential")
            if "velocity" in term.depends:
                raise ValueError(f"the symplectic method {method.name!r} cannot take the force term {term.name!r}: "
                                 f"it reads the velocity, which breaks the drift-kick split")
    return model


def forces_for(forces, method, times, spacecraft=None):
    """The force model of a job (``morvantic.forces.Bound``), refused by name where ``method``
    cannot take one of its terms."""
    from . import forces as registry

    start, _, span, epoch = times
    return registry.bind(model_for(forces, method), start, epoch, span, spacecraft)


def job(start, end, method, step, tol, spacecraft, duration=None, forces=None):
    """The checked Job of a propagation from ``start`` to ``end`` (or for ``duration`` seconds)
    under ``forces`` (default: point mass and J2 about the Earth's axis)."""
    method = method_of(method)
    return job_of(epochs(start, end, duration), method, step, tol, spacecraft, forces)


def job_of(times, method, step, tol, spacecraft, forces=None):
    """The checked Job of a propagation over ``times``, the (start, end, span, epoch) of ``epochs``,
    with ``method`` a registry entry, under ``forces``."""
    bound = forces_for(forces, method, times, spacecraft if isinstance(spacecraft, Spacecraft) else None)
    step, tol, spacecraft = settings(method, step, tol, spacecraft)
    return job_over(times, method, step, tol, spacecraft, bound)


def settings(method, step, tol, spacecraft):
    """The checked (step, tol, spacecraft) of a propagation by ``method``, whatever its span."""
    step = method.default_step if step is None else real_number("step", step)
    if not 0.0 < step < math.inf:
        raise ValueError(f"step must be a positive finite number of seconds, got {step!r}")
    if tol is None:  # the method's own; a method that takes no tolerance ignores it
        tol = method.default_tol if method.default_tol is not None else 1e-9
    tol = real_number("tol", tol)
    if not 0.0 <= tol < math.inf:
        raise ValueError(f"tol must be a finite number >= 0, got {tol!r}")
    if tol == 0.0 and method.family == "runge-kutta":
        raise ValueError(f"tol must be > 0 for the Runge-Kutta method {method.name!r}: a tolerance of 0 accepts "
                         f"no step")
    if tol < TAYLOR_MIN_TOL and method.family == "taylor":
        raise ValueError(f"tol must be at least {TAYLOR_MIN_TOL!r} (2**-53) for the Taylor method {method.name!r}: "
                         f"it is the relative error of a step, which cannot be held below the rounding of its end "
                         f"position; got {tol!r}")
    if method.min_tol is not None and tol < method.min_tol:
        raise ValueError(f"tol must be at least {method.min_tol!r} for {method.name!r}: a smaller one cannot be met "
                         f"in double precision, and the steps collapse; got {tol!r}")
    if spacecraft is None:
        spacecraft = _DEFAULT_SPACECRAFT
    elif not isinstance(spacecraft, Spacecraft):
        raise TypeError(f"spacecraft must be a morvantic.Spacecraft or None, got {type(spacecraft).__name__}")
    return step, tol, spacecraft



def job_over(times, method, step, tol, spacecraft, bound):
    """The Job of checked ``settings`` over ``times`` under ``bound``, the model on its dates;
    refuses a step the span cannot take."""
    span = abs(times[2])  # a backward run takes the steps of the forward one over its span
    if span == 0.0:
        return Job(times, method, 0.0, tol, spacecraft, 0, bound)
    if not math.isfinite(span / step):
        raise ValueError(f"step={step!r} s is too small for a span of {span!r} s: their ratio overflows")
    if method.family == "taylor" and not span / step <= TAYLOR_MAX_STEPS:
        raise ValueError(f"step={step!r} s is too small for a span of {span!r} s: the Taylor method's largest step "
                         f"must allow the span in at most {TAYLOR_MAX_STEPS:.0e} steps (step >= "
                         f"{span / TAYLOR_MAX_STEPS:.3g} s)")
    if method.fixed_step:
        points = span / step + 1.0
        needed = 2.0 * points * _library.BYTES_PER_POINT  # the library's solution and its copy, side by side
        if not needed <= MEMORY_BYTES:
            raise ValueError(f"step={step!r} s over a span of {span!r} s needs about {points:.3g} points "
                             f"({needed:.3g} bytes with the copy), more than the {MEMORY_BYTES:.3g} bytes of "
                             f"memory; use a larger step or a shorter span")
    if method.family != "symplectic":
        # The library takes its first step unshortened; clamping it keeps the last point on end.
        # The Taylor method takes ``step`` as its largest step.
        return Job(times, method, min(step, span), tol, spacecraft, None, bound)
    steps = max(math.ceil(span / step), 1)
    h = span / steps
    while h > step:  # the quotient may round up past step
        steps += 1
        h = span / steps
    return Job(times, method, h, tol, spacecraft, steps, bound)


_OUTPUTS = ("points", "final")


def output(job, every, kind, max_points, share=1, budget=None):
    """What a propagation keeps (``_library.Output``): ``every`` seconds' samples, or ``kind`` of
    "points" or "final", within ``max_points`` (default: half the memory available once the run
    holds many points, shared by ``share`` propagations at once; ``budget``, where given, that
    default read once for many jobs)."""
    mode, every, max_points = output_settings(every, kind, max_points)
    if mode != _library.SAMPLES:
        return _library.Output(mode, 0.0, max_points, share=share)
    samples = job.span / every + 2.0
    if max_points is not None:
        budget = max_points
    elif budget is None:
        budget = _library.default_budget(0, share)
    if samples > budget:
        raise ValueError(f"every={every!r} s over a span of {job.span!r} s makes about {samples:.3g} samples, more "
                         f"than the budget of {budget} points; use a larger cadence or raise max_points")
    return _library.Output(_library.SAMPLES, every, max_points, share=share)


def output_settings(every, kind, max_points):
    """The checked (mode, every, max_points) of what a propagation keeps, whatever its span."""
    if not isinstance(kind, str) or kind not in _OUTPUTS:
        raise ValueError(f"output must be one of {', '.join(map(repr, _OUTPUTS))}, got {kind!r}")
    if max_points is not None:
        try:
            max_points = whole_number("max_points", max_points)
        except TypeError:
            raise TypeError(f"max_points must be an int or None, got {type(max_points).__name__}") from None
        if max_points < 1:
            raise ValueError(f"max_points must be at least 1, got {max_points}")
    if every is None:
        return (_library.FINAL if kind == "final" else _library.POINTS), 0.0, max_points
    every = real_number("every", every)
    if not 0.0 < every < math.inf:
        raise ValueError(f"every must be a positive finite number of seconds, got {every!r}")
    if kind == "final":
        raise ValueError("every= samples the run; it cannot be combined with output='final'")
    return _library.SAMPLES, every, max_points


def state(value):
    """The six state values as floats, or TypeError/ValueError."""
    if type(value) in (list, tuple) and len(value) == 6 and all(type(v) is float for v in value):
        values = list(value)  # the common case, without a round trip through numpy
    else:
        array = real_array("state", _units.state("state", value))
        if array.shape != (6,):
            raise ValueError(f"state must be six numbers (x, y, z in m, vx, vy, vz in m/s), got shape {array.shape}")
        values = array.tolist()
    if not all(map(math.isfinite, values)):
        raise ValueError(f"state must be six finite numbers, got {values}")
    if values[0] == 0.0 and values[1] == 0.0 and values[2] == 0.0:
        raise ValueError("state's position must not be the origin (the force model is singular there)")
    return values


def _array_like(values):
    """Whether numpy takes ``values`` for an array of its own: an ndarray, an object with an
    array interface (pandas, xarray, ...) or a buffer (memoryview)."""
    if isinstance(values, np.ndarray) or any(hasattr(values, name) for name in (
            "__array__", "__array_interface__", "__array_struct__")):
        return True
    try:
        memoryview(values)
    except TypeError:
        return False
    return True


def states(values):
    """Checked values of every state; an error names the first bad one by its index (``index``).

    An array-like (an (n, 6) ndarray, a pandas DataFrame, a memoryview, ...) goes through
    numpy whole; a list, tuple or other iterable is taken state by state."""
    return _checked_states(values, False)


def states_table(values):
    """``states(values)`` as one (n, 6) float64 array of its own (the caller may change theirs)."""
    return _checked_states(values, True)


def _checked_states(values, table):
    if isinstance(values, (str, bytes, bytearray)):
        raise TypeError(f"states must be a sequence of states, got {type(values).__name__}")
    values = _units.states("states", values)
    if _array_like(values):
        array = real_array("states", values)
        if array.ndim != 2 or array.shape[1] != 6:
            raise ValueError(f"states must have shape (n, 6), got {array.shape}")
        bad = ~np.isfinite(array).all(axis=1) | (array[:, :3] == 0.0).all(axis=1)
        if bad.any():  # the first one bad: its own error, as a state alone would give
            index = int(np.argmax(bad))
            try:
                state(array[index].tolist())
            except (TypeError, ValueError) as exc:
                raise indexed(exc, index) from None
        return np.array(array, dtype=np.float64, order="C") if table else array.tolist()
    if isinstance(values, (collections.abc.Set, collections.abc.Mapping)):
        raise TypeError(f"states must be an ordered sequence of states (a list, tuple, array or DataFrame), "
                        f"got {type(values).__name__}")
    if not hasattr(values, "__iter__"):
        raise TypeError(f"states must be a sequence of states, got {type(values).__name__}")
    rows = list(values)
    for index in range(len(rows)):
        try:
            rows[index] = state(rows[index])
        except (TypeError, ValueError) as exc:
            raise indexed(exc, index) from None
    return np.array(rows, dtype=np.float64).reshape(-1, 6) if table else rows


def _size(job, count=None):
    """The size of a propagation of ``job``, in words: its steps where they are known before it
    ends, and the points it held (``count``) where the library has run."""
    name, span = job.method.name, f"{job.span:.10g} s"
    steps = None
    if job.h0 == 0.0:
        steps = 0
    elif job.steps is not None:
        steps = job.steps
    elif job.method.fixed_step:
        steps = math.ceil(job.span / job.h0)
    if steps is None:
        size = f"an adaptive {name!r} propagation over {span}"
    else:
        points = steps + 1
        size = (f"a {name!r} propagation of {steps} steps over {span}, {points} points "
                f"({points * _library.BYTES_PER_POINT:.3g} bytes) with every point kept")
    if count is not None:
        size += f", holding {count} points ({count * _library.BYTES_PER_POINT:.3g} bytes)"
    return size


def indexed(exc, index, job=None, count=None):
    """``exc`` again, its message prefixed with the state's index and that index in ``index``.

    A MemoryError becomes a plain MemoryError that also names the size of the propagation (from
    ``job``, and the ``count`` of points it held where known): numpy's own allocation errors
    take other arguments, and an interpreter's MemoryError has no message."""
    from .errors import PropagationError

    if isinstance(exc, PropagationError):
        return PropagationError(f"states[{index}]: {exc}", exc.epoch, index)
    if isinstance(exc, MemoryError):
        detail = str(exc)
        size = f" in {_size(job, count)}" if job is not None else ""
        error = MemoryError(f"states[{index}]: out of memory{size}" + (f": {detail}" if detail else ""))
    else:
        message = f"states[{index}]: {exc}"
        try:
            error = type(exc)(message)
        except Exception:  # a subclass with other arguments: its nearest built-in base
            base = next(kind for kind in type(exc).__mro__ if kind.__module__ == "builtins")
            error = base(message)
    error.index = index
    return error
