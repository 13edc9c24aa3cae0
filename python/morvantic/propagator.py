"""Propagations that share their options: ``Propagator``, checked once and called many times.

A Propagator checks its method, step, tolerance, spacecraft, force model, output and events
when it is made. A call checks its state and epochs and runs the engine; what its epochs fix
(the model on those dates, the events' tables, the engine's run record) is made the first time
they come and kept for later calls from the same epochs, so that such a call costs the state's
check and the engine's run. ``propagate`` keeps a Propagator for each set of options it was
called with lately, so that its repeated calls cost about as little.

>>> from morvantic import Propagator
>>> propagator = Propagator(method="taylor", output="final")
>>> leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
>>> [len(propagator(leo, "2024-03-01T00:00:00", duration=d)) for d in (0.0, 600.0)]
[1, 2]
>>> [float(t.t[-1]) for t in propagator.many([leo, leo], "2024-03-01", "2024-03-01T00:14:24")]
[864.0, 864.0]
"""

import datetime
import math
import threading

import numpy as np

from . import _arguments, _blocks, _library
from . import events as _events
from . import forces as _forces
from ._engine import ffi, lib
from .constants import EARTH_RADIUS
from ._warnings import said as _said
from .epochs import PLAUSIBLE_MJD, Epoch
from .events import EventTable
from .gp import dispatch as _gp
from .trajectory import Trajectory, dated, from_engine

# The state a call is most often given: a plain (not masked, not a quantity) array of six doubles.
_NDARRAY, _FLOAT64 = np.ndarray, np.dtype(np.float64)

__all__ = ["Propagator"]

# The epochs a Propagator keeps prepared, and the sets of options propagate keeps a Propagator
# for: few, since each holds its model's tracks over its span.
_CALLS_KEPT, _PROPAGATORS_KEPT = 32, 16
_OUTSIDE = EARTH_RADIUS * EARTH_RADIUS  # the ellipsoid lies within the sphere of its equatorial radius


class Propagator:
    """``Propagator(method="rk1012", *, step=None, tol=None, spacecraft=None, every=None,
    output="points", max_points=None, events=None, impact=True, forces=None)``: the options of
    ``morvantic.propagate``, checked here once (TypeError or ValueError with propagate's
    messages), for calls ``propagator(state, start, end)`` or ``propagator(state, start,
    duration=seconds)`` that give what ``propagate`` gives with these options, bit for bit, and
    ``propagator.many(states, start, end, ...)``, which is ``propagate_many``'s. A wrong state or
    epoch is refused per call with propagate's message. The force model and the events are
    taken as they are when the Propagator is made. Calls may come from several threads at once.
    """

    __slots__ = ("_method", "_given", "_model", "_settings", "_output", "_events", "_impact", "_calls", "_lock",
                 "_last")

    def __init__(self, method="rk1012", *, step=None, tol=None, spacecraft=None, every=None, output="points",
                 max_points=None, events=None, impact=True, forces=None):
        self._given = dict(method=method, step=step, tol=tol, spacecraft=spacecraft, every=every, output=output,
                           max_points=max_points, events=events, impact=impact, forces=forces)
        self._method = method = _arguments.method_of(method)
        self._calls, self._lock = {}, threading.Lock()
        self._last = None  # (start, end, duration, call) of the latest call prepared for its epochs
        if not method.integrator:  # element sets' own theory: its module checks and runs each call
            self._model = self._settings = self._output = self._events = self._impact = None
            return
        self._model = _arguments.model_for(forces, method)
        self._settings = _arguments.settings(method, step, tol, spacecraft)
        self._output = (every, output, max_points)
        _arguments.output_settings(every, output, max_points)
        _events.checked(events, impact)
        # As they are now, whatever the caller's lists become; the impact is added per run.
        self._events, self._impact = _events.checked(events, False), bool(impact)
        self._given.update(forces=self._model, events=self._events or None)

    @property
    def method(self):
        """The method's registry entry (``morvantic.methods.Method``)."""
        return self._method

    def __repr__(self):
        shown = ", ".join(f"{k}={v!r}" for k, v in self._given.items() if k != "method" and v is not None)
        return f"Propagator({self._method.name!r}{', ' if shown else ''}{shown})"

    def __call__(self, state, start, end=None, *, duration=None):
        """The Trajectory of ``state`` from ``start`` to ``end`` (or for ``duration`` seconds)."""
        last = self._last
        if last is not None and last[0] is start and last[1] is end and last[2] is duration:
            # The very epochs of the latest call (objects whose value cannot change): its preparation.
            call = last[3]
            if call.warns is _EVERY_CALL or (call.warns and not _said(_arguments.BEFORE_1900)):
                _arguments.unlikely_start(call.job.start)  # said again as a fresh call would
        elif self._model is None or _gp.wanted(state, self._method.name):
            return _gp.propagate(state, start, end, duration=duration, **self._given)
        else:
            call = self._call(start, end, duration)
        kind = type(state)
        if kind is _NDARRAY and state.dtype is _FLOAT64 and state.shape == (6,):
            state, kind = state.tolist(), list  # a plain array of six doubles: its floats
        if kind is list and len(state) == 6:
            # Six floats, finite (each times zero is zero) and not all zero: the check of
            # _arguments.state in a few operations, which the other states go through.
            x, y, z, vx, vy, vz = state
            if type(x) is float and type(y) is float and type(z) is float and type(vx) is float and \
                    type(vy) is float and type(vz) is float and \
                    x * 0.0 + y * 0.0 + z * 0.0 + vx * 0.0 + vy * 0.0 + vz * 0.0 == 0.0 and \
                    (x != 0.0 or y != 0.0 or z != 0.0):
                return call.run(state)
        return call.run(_arguments.state(state))

    def many(self, states, start, end=None, *, duration=None, workers=None, progress=False, on_error="raise"):
        """``propagate_many(states, start, end, ...)`` with this Propagator's options."""
        from .propagation import propagate_many

        return propagate_many(states, start, end, duration=duration, workers=workers, progress=progress,
                              on_error=on_error, **self._given)

    def _call(self, start, end, duration):
        key = _epochs_key(start, end, duration)
        call = self._calls.get(key) if key is not None else None
        if call is None:
            call = _Call(self, _arguments.epochs(start, end, duration))
            if key is not None:
                with self._lock:
                    if len(self._calls) >= _CALLS_KEPT:
                        self._calls.pop(next(iter(self._calls)))  # the oldest
                    self._calls[key] = call
        elif call.warns is _EVERY_CALL or (call.warns and not _said(_arguments.BEFORE_1900)):
            _arguments.unlikely_start(call.job.start)  # said again as a fresh call would
        if key is not None:
            self._last = (start, end, duration, call)
        return call


class _Call:
    """What the calls from one set of epochs share: the Job, the output, the prepared events and
    the engine's run record. Read only once made, so threads share it."""

    __slots__ = ("job", "out", "options", "warns", "work", "block", "events", "budget", "in_one_call", "made")

    def __init__(self, propagator, times):
        method, (step, tol, spacecraft) = propagator._method, propagator._settings
        start, _, span, epoch = times  # the model was checked against the method when it was made
        bound = _forces.bind(propagator._model, start, epoch, span, propagator._given["spacecraft"])
        self.job = job = _arguments.job_over(times, method, step, tol, spacecraft, bound)
        self.out = out = _arguments.output(job, *propagator._output)
        prepared = _events.prepare(propagator._events, propagator._impact, job)
        out.events = prepared if prepared else None
        self.options = _library.run_options(job, out) if job.h0 != 0.0 else None
        # A start before 1900 is said on every call where it looks like a modified Julian date,
        # else once per process.
        self.warns = job.epoch is None and not job.start >= 2415020.5 and (
            _EVERY_CALL if PLAUSIBLE_MJD[0] <= job.start < PLAUSIBLE_MJD[1] else True)
        self.block = None
        self.in_one_call = False
        # What a trajectory is made with: its method's name, step, mass, model, and its start
        # epoch where its jd need not be made again from the exact epochs (False: a UTC span
        # with a leap second).
        self.made = (method.name, job.h0, job.spacecraft[0], job.forces, job.epoch if job.linear_jd else False)
        from .propagation import _SECONDS_PER_EVALUATION, _engine_seconds

        self.work = abs(_engine_seconds(job)) / _SECONDS_PER_EVALUATION  # stage evaluations, estimated
        if job.h0 != 0.0 and (out.events is None or out.events.in_blocks):
            # A run of about one chunk's work goes to the engine in one call, as a block of one:
            # run, dates and all, in the bits of a run advanced chunk by chunk (engine/fleet.cpp).
            # It holds fewer points than any default budget, so only max_points bounds it.
            self.budget = out.max_points or (1 << 62)
            self.block = _blocks.block_options(job, out, self.budget)
            self.events = out.events.block if out.events is not None else ffi.NULL
            self.in_one_call = self.work <= _library._WORK_PER_CHUNK

    def run(self, values):
        job = self.job
        if self.out.events is not None and not values[0] * values[0] + values[1] * values[1] + \
                values[2] * values[2] >= _OUTSIDE:  # else outside the ellipsoid
            _events.refuse_below_surface(self.out.events, job, [values])
        if not self.in_one_call:
            return job.dated(_library.trajectory(job, _library.integrate(job, values, self.out, options=self.options),
                                                 self.out))
        # The thread's records, each out of the list while its points are read: Python run in
        # between (a signal handler, a finalizer) that propagates takes another.
        try:
            records = _thread.records
        except AttributeError:
            records = _thread.records = []
        call = records.pop() if records else ffi.gc(ffi.new("MorvanticCall *"), lib.morvantic_call_release)
        if _call_run(call, self.options, self.block, values, self.events):
            raise MemoryError(f"the engine could not open the {job.method.name!r} propagation from {job.start!r} "
                              f"to {job.end!r} days")
        total, status, steps = call.total, call.status, call.steps
        if status != _DONE or not total:
            return self._otherwise(call, records, total, status, steps)
        # One copy into bytes, of which the arrays are views: memory that no one can make writeable.
        points = _frombuffer(_buffer(call.points, 64 * total)[:])
        records.append(call)
        name, h0, mass, forces, epoch = self.made
        trajectory = from_engine(points[:total], points[total:2 * total], points[2 * total:].reshape(total, 6), name,
                                 steps, h0, mass, epoch, forces)
        return trajectory if epoch is not False else dated(trajectory, job.epoch, False)

    def _otherwise(self, call, records, total, status, steps):
        """The error of a run that did not reach its end, or the trajectory a terminal event ended."""
        job = self.job
        if not total:
            held, last = call.held, ffi.unpack(call.last, 16)
            records.append(call)
            raise _blocks.error(job, status, held, self.budget, last, self.out)
        points = _frombuffer(_buffer(call.points, 64 * total)[:])
        records.append(call)
        t, jd, y = points[:total], points[total:2 * total], points[2 * total:].reshape(total, 6)
        stopped_by, direction = self.out.events.block_stop()  # the one event a block takes
        table = EventTable([stopped_by], [direction], t[-1:], y[-1:], jd0=job.start)
        return job.dated(Trajectory(t, jd, y, job.method.name, steps, job.h0, job.spacecraft[0], events=table,
                                    stopped_by=stopped_by, forces=job.forces))


# Each thread's records of one call into the engine, and the room they keep for the points.
_thread = threading.local()
_DONE = lib.MORVANTIC_DONE
_EVERY_CALL = "every call"
_call_run, _buffer, _frombuffer = lib.morvantic_call_run, ffi.buffer, np.frombuffer


def _part(value):
    """A key for one epoch or duration that is equal only for arguments that give the same
    epochs, bit for bit; None for what is not kept (the call is prepared afresh)."""
    kind = type(value)
    if kind is float:
        return kind, value, math.copysign(1.0, value)
    if kind is int or kind is str or value is None:
        return kind, value
    if kind is Epoch:
        if value.shape != ():
            return None
        exact = value._exact
        return kind, value._scale, value._jd1.tobytes(), value._jd2.tobytes(), \
            None if exact is None else (exact[0].tobytes(), exact[1].tobytes())
    if kind is datetime.datetime or kind is datetime.date:
        return kind, value.isoformat()
    if isinstance(value, np.generic) and value.dtype.kind in "iufM":
        return kind, value.dtype.str, value.tobytes()
    return None


def _epochs_key(start, end, duration):
    parts = (_part(start), _part(end), _part(duration))
    return None if None in parts else parts


def _option(value):
    """A key for an option, or a TypeError where it has none (lists of terms become tuples)."""
    if isinstance(value, (list, tuple)):
        value = ("sequence", *value)
    hash(value)
    return (type(value), value, math.copysign(1.0, value)) if type(value) is float else (type(value), value)


_kept = {}
_kept_lock = threading.Lock()


def kept(method, step, tol, spacecraft, every, output, max_points, impact, forces):
    """The Propagator ``propagate`` keeps for these options (made on first use), or None where
    they cannot be told apart from others by value (a list holding an unhashable term)."""
    options = (method, step, tol, spacecraft, every, output, max_points, impact, forces)
    try:
        # With their types: 1, 1.0 and True are equal and hash alike. The sign of a zero never
        # matters here (a zero step, cadence or Runge-Kutta tolerance is refused).
        key = options, tuple(map(type, options))
        propagator = _kept.get(key)
    except TypeError:  # a list of terms
        try:
            key = tuple(map(_option, options))
        except TypeError:
            return None
        propagator = _kept.get(key)
    if propagator is None:
        propagator = Propagator(method, step=step, tol=tol, spacecraft=spacecraft, every=every, output=output,
                                max_points=max_points, impact=impact, forces=forces)
        with _kept_lock:
            if len(_kept) >= _PROPAGATORS_KEPT:
                _kept.pop(next(iter(_kept)))
            _kept[key] = propagator
    return propagator
