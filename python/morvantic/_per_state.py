"""Epochs given one per state in a batch: a catalogue's start epochs, and an end or duration each.

A batch's ``start``, ``end`` and ``duration`` are each either one value for every state or a
sequence of one per state (a list, a numpy array or an array ``Epoch``; a tuple of two numbers
stays a single two-part Julian date). States with the same epochs share one ``Job``, so that
a fleet started at one epoch costs what it always did.
"""

import numbers

import numpy as np

from . import _arguments
from .epochs import Epoch


def _per_state(name, value, count):
    """``value`` as a list of ``count`` values when it holds one per state, else None."""
    if type(value).__module__.startswith("astropy.time") and getattr(value, "shape", ()):
        value = Epoch(value, name=name)  # an astropy Time array: one epoch per state
    if isinstance(value, Epoch):
        if value.shape == ():
            return None
        each = list(value)
    elif isinstance(value, np.ndarray) and value.ndim >= 1:
        each = list(value) if value.dtype.kind != "M" else [value[k] for k in range(len(value))]
    elif isinstance(value, list):
        each = value
    elif isinstance(value, tuple) and not (len(value) == 2 and all(
            isinstance(v, numbers.Real) and not isinstance(v, bool) for v in value)):
        each = list(value)
    else:
        return None
    if len(each) != count:
        raise ValueError(f"{name} must be one epoch, or one for each of the {count} states; got {len(each)}")
    return each


def _key(value):
    """A hashable stand-in for an epoch or a duration, equal for equal inputs."""
    if isinstance(value, Epoch):
        return ("epoch", float(value.jd1), float(value.jd2), value.scale)
    if isinstance(value, np.generic):
        return ("numpy", value.dtype.str, value.tobytes())
    try:
        hash(value)
    except TypeError:
        return ("id", id(value))
    return (type(value).__name__, value)


def jobs(count, start, end, duration, method, step, tol, spacecraft, forces=None):
    """(one Job per state, or None, and the single Job where every state shares one, or None).

    With one epoch for all, the single Job is ``_arguments.job``'s, exactly as before; otherwise
    each state's Job, an error naming the state (``states[k]: ...`` and ``index``)."""
    starts = _per_state("start", start, count)
    ends = _per_state("end", end, count) if end is not None else None
    durations = None
    if duration is not None and not isinstance(duration, numbers.Real):
        durations = _per_state("duration", duration, count)
        if durations is None:
            raise TypeError(f"duration must be seconds, or a sequence of seconds for each state; got "
                            f"{type(duration).__name__}")
    if starts is None and ends is None and durations is None:
        return None, _arguments.job(start, end, method, step, tol, spacecraft, duration, forces)
    if starts is not None and type(start).__module__.startswith("astropy.time"):
        start = Epoch(start, name="start")
    if starts is not None and _calendar_epochs(start, starts):
        return _jobs_of_epochs(count, start, starts, end, ends, duration, durations, method, step, tol, spacecraft,
                               forces)
    def key_of(k):
        return tuple(_key(each[k] if each is not None else common)
                     for each, common in ((starts, start), (ends, end), (durations, duration)))

    def make(k):
        return _arguments.job(starts[k] if starts is not None else start, ends[k] if ends is not None else end,
                              method, step, tol, spacecraft, durations[k] if durations is not None else duration,
                              forces)

    return _shared(count, key_of, make)


def _shared(count, key_of, make):
    """(one Job per state, None), or (None, the Job) where all states share one: ``make(k)`` makes
    state k's, once for each ``key_of(k)``, an error naming the state."""
    made, per_state = {}, []
    for k in range(count):
        key = key_of(k)
        job = made.get(key)
        if job is None:
            try:
                job = made[key] = make(k)
            except (TypeError, ValueError) as exc:
                raise _arguments.indexed(exc, k) from None
        per_state.append(job)
    if len(made) == 1:
        return None, per_state[0]
    return per_state, None


def _calendar_epochs(start, starts):
    """Whether the per-state starts are one array Epoch or ISO strings, all in one scale, which
    are checked together: numbers keep their own path (a plain Julian date, no Epoch)."""
    return (isinstance(start, Epoch) and start.shape != ()) or all(isinstance(each, str) for each in starts)


def _jobs_of_epochs(count, start, starts, end, ends, duration, durations, method, step, tol, spacecraft, forces):
    """The Jobs of per-state starts in one array: the spans, ends and checks formed over all of
    them at once, each state's Job the one ``_arguments.job`` makes of its own epochs."""
    first = start if isinstance(start, Epoch) else Epoch(starts, name="start")
    method = _arguments.method_of(method)
    if durations is not None or duration is not None:
        if end is not None:
            raise ValueError("give end or duration, not both")
        if durations is not None:
            spans = np.array([_arguments.finite_number(f"duration[{k}]", value, " of seconds")
                              for k, value in enumerate(durations)], dtype=np.float64)
        else:
            spans = np.full(count, _arguments.finite_number("duration", duration, " of seconds"))
        last = np.asarray(first.shifted(spans, "duration").jd, dtype=np.float64)
    elif end is None:
        raise TypeError("end must be an epoch, or give duration= in seconds; got None")
    else:
        finish = Epoch(ends if ends is not None else end, name="end")
        spans = np.asarray(finish.seconds_since(first, "end"), dtype=np.float64) + np.zeros(count)
        last = np.asarray(finish.to(first.scale).jd, dtype=np.float64) + np.zeros(count)
    if not np.isfinite(spans).all():
        k = int(np.flatnonzero(~np.isfinite(spans))[0])
        raise _arguments.indexed(ValueError("the span is too long to express in seconds"), k) from None
    begins = np.asarray(first.jd, dtype=np.float64)
    jd1, jd2 = np.asarray(first.jd1), np.asarray(first.jd2)
    return _shared(count, lambda k: (float(jd1[k]), float(jd2[k]), float(spans[k]), float(last[k])),
                   lambda k: _arguments.job_of((float(begins[k]), float(last[k]), float(spans[k]), first[k]), method,
                                               step, tol, spacecraft, forces))
