"""Rises, sets and culminations located once more on the station's exact position rather than on
its interpolated table.

The engine finds where the elevation crosses the mask, and where its rate crosses zero, with the
station's position and rate interpolated between nodes 300 s apart: millimetres off the station,
which puts a rise or set some 1e-6 s off, and a high orbit's culmination, whose maximum is flat,
up to 1e-3 s off. One Newton step from the engine's time, with the elevation and its rate formed
from the exact ITRF position of the station and the event's state carried over the correction (a
few milliseconds at most) by a second-order step of the run's force model (1e-12 m), brings each
to the accuracy of the other events.
"""

import numpy as np

from .force_model import acceleration
from .frames import convert

_RATE_STEP = 0.5  # s, of the central difference for the rate's own rate (culminations)
_LARGEST = 0.5  # s: a correction beyond this refines nothing the engine located; the engine's time stays


def _carried(states, dt, mass, forces, t):
    """States (n, 6) at t (s from the run's start) moved by dt (n,) seconds with a second-order
    step of the run's force model."""
    a = acceleration(np.ascontiguousarray(states), mass, forces=forces, times=t)
    dt = dt[:, None]
    return np.hstack((states[:, :3] + dt * states[:, 3:] + 0.5 * dt * dt * a, states[:, 3:] + dt * a))


def _elevation(station, states, epochs):
    """sin(elevation) of GCRF states at their epochs, and its rate."""
    itrf = convert(states, epochs, "ITRF")
    relative, velocity = itrf.position - station.position, itrf.velocity
    up = station._axes[2]
    distance = np.sqrt(np.einsum("ij,ij->i", relative, relative))
    sine = relative @ up / distance
    return sine, velocity @ up / distance - sine * np.einsum("ij,ij->i", relative, velocity) / (distance * distance)


def refine(station, t, states, start, mass, forces=None, mask=None):
    """Events of one station at t (s from ``start``, an Epoch) with states (n, 6), each moved to
    where, on the exact station, the elevation's sine crosses ``mask`` (n,: a rise or set) or,
    where ``mask`` is NaN, its rate crosses zero (a culmination): (t, states)."""
    t, states = np.array(t, dtype=np.float64), np.array(states, dtype=np.float64).reshape(-1, 6)
    if not len(t):
        return t, states
    mask = np.full(len(t), np.nan) if mask is None else np.asarray(mask, dtype=np.float64)
    step = np.full(len(t), _RATE_STEP)
    around = np.vstack((_carried(states, -step, mass, forces, t), states, _carried(states, step, mass, forces, t)))
    sine, rate = (values.reshape(3, -1) for values in _elevation(station, around, start + np.concatenate(
        (t - step, t, t + step))))
    culmination = np.isnan(mask)
    with np.errstate(divide="ignore", invalid="ignore"):
        slope = (rate[2] - rate[0]) / (2.0 * _RATE_STEP)
        correction = np.where(culmination, -rate[1] / slope, -(sine[1] - np.where(culmination, 0.0, mask)) / rate[1])
    correction = np.where(np.isfinite(correction) & (np.abs(correction) < _LARGEST), correction, 0.0)
    return t + correction, _carried(states, correction, mass, forces, t)


def refine_found(prepared, which, t, y):
    """The engine's events of a run (function indices ``which``, times, states) with each rise,
    set and culmination of a non-terminal ``StationPass`` located again (a terminal one ended
    the run on the engine's state, which stays)."""
    from ._engine import lib

    stations = {}
    for row, index in enumerate(which.tolist()):
        kind, _, value, _, event = prepared.functions[index]
        if kind in (lib.MORVANTIC_EVENT_ELEVATION, lib.MORVANTIC_EVENT_CULMINATION) and not event.terminal:
            rows, masks = stations.setdefault(id(event), (event, [], []))[1:]
            rows.append(row)
            masks.append(value if kind == lib.MORVANTIC_EVENT_ELEVATION else np.nan)
    if not stations:
        return t, y
    t, y = t.copy(), y.copy()
    start = prepared._epochs(0.0)
    mass, forces = float(prepared._job.spacecraft[0]), getattr(prepared._job, "forces", None)
    for event, rows, masks in stations.values():
        t[rows], y[rows] = refine(event.station, t[rows], y[rows], start, mass, forces, masks)
    return t, y
