"""Where ``morvantic.propagate`` and ``propagate_many`` hand GP element sets and ``method="sgp4"``
over: SGP4 itself, or a numerical method started from the SGP4 states at ``start``."""

import numpy as np

from .catalogue import Catalogue, Entry
from . import propagation as _sgp4

SGP4 = "sgp4"


def wanted(states, method):
    """Whether a call is this module's: method "sgp4", or GP element sets to propagate."""
    if method == SGP4 or isinstance(states, (Entry, Catalogue)):
        return True
    return isinstance(states, (list, tuple)) and bool(states) and isinstance(states[0], Entry)


def states_at(entries, start, earth_orientation="auto"):
    """(n, 6) GCRF: SGP4 of each entry at ``start``; a failure names the entry."""
    plan = _sgp4._Plan(start, start, None, None, "final", earth_orientation)
    y, first, codes, _ = _sgp4.states([entry.record for entry in entries], plan, workers=None)
    for k, entry in enumerate(entries):
        if first[k] >= 0:
            raise ValueError(f"{entry.where()} ({entry.catalog_number}): SGP4 gives no state at the start: "
                             f"{_sgp4.error_text(codes[k])}")
    return np.array(y[:, 0, :])


def as_states(states, start):
    """The GCRF state (6,) of one GP entry at ``start``, or the states (n, 6) of GP element sets: what
    a numerical method starts from."""
    if isinstance(states, Entry):
        return states_at([states], start)[0]
    return states_at(_sgp4._entries(states), start)


def propagate(state, start, end=None, *, method, spacecraft=None, progress=False, **options):
    if method == SGP4:
        return _sgp4.propagate(state, start, end, **options)
    if not isinstance(state, Entry):
        raise TypeError(f"propagate takes one GP entry or one state; got a {type(state).__name__} (propagate_many "
                        f"takes catalogues)")
    from ..propagation import propagate as numerical

    return numerical(states_at([state], start)[0], start, end, method=method, spacecraft=spacecraft,
                     progress=progress, **options)


def propagate_many(states, start, end=None, *, method, spacecraft=None, **options):
    entries = _sgp4._entries(states)
    if method == SGP4:
        return _sgp4.propagate_many(entries, start, end, **options)
    from ..propagation import propagate_many as numerical

    return numerical(states_at(entries, start), start, end, method=method, spacecraft=spacecraft, **options)


def fleet(states, start, end, duration, every, options):
    """(rows, job) of a Dask fleet of GP element sets: the entries themselves for SGP4 (each task
    runs them in its own process), else their states at ``start``; the job sizes the chunks."""
    from .. import _arguments

    entries = _sgp4._entries(states)
    if options.get("method") != SGP4:
        job = _arguments.job(start, end, options.get("method", "rk1012"), options.get("step"), options.get("tol"),
                             options.get("spacecraft"), duration, options.get("forces"))
        options["tol"] = job.tol
        return states_at(entries, start), job
    _sgp4._check_options(options.get("step"), options.get("tol"), options.get("max_points"), options.get("forces"))
    cadence = every or options.get("step") or _sgp4.DEFAULT_EVERY
    # SGP4's samples cost about what fixed steps of rk4 do: the chunks are sized as for those.
    job = _arguments.job(start, end, "rk4", cadence, None, None, duration)
    return entries, job
