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


def jobs(count, start, end, duration, method, step, tol, spacecraft):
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
        return None, _arguments.job(start, end, method, step, tol, spacecraft, duration)
    made, per_state = {}, []
    for k in range(count):
        first = starts[k] if starts is not None else start
        last = ends[k] if ends is not None else end
        span = durations[k] if durations is not None else duration
        key = (_key(first), _key(last), _key(span))
        job = made.get(key)
        if job is None:
            try:
                job = made[key] = _arguments.job(first, last, method, step, tol, spacecraft, span)
            except (TypeError, ValueError) as exc:
                raise _arguments.indexed(exc, k) from None
        per_state.append(job)
    if len(made) == 1:
        return None, per_state[0]
    return per_state, None
