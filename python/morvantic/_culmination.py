"""Culminations located on the station's exact position rather than on its interpolated track.

The engine finds where the elevation's rate crosses zero with the station's position and rate
interpolated between nodes minutes apart: good to 1e-6 s in low orbits, but a high orbit's
culmination is so flat (the elevation's rate changes slowly) that the track's error moves it by
up to 1e-3 s. One Newton step on that rate, formed from the exact ITRF position of the station
and the event's state carried over the correction (a few milliseconds) by a second-order step
of the force model (1e-12 m), bring it to the accuracy of the other events.
"""

import numpy as np

from .force_model import acceleration
from .frames import convert

_NEWTON_STEPS = 1
_RATE_STEP = 0.5  # s, of the central difference for the rate's own rate


def _carried(states, dt, mass, forces, t):
    """States (n, 6) at t (s from the run's start) moved by dt (n,) seconds with a second-order
    step of the run's force model."""
    a = acceleration(np.ascontiguousarray(states), mass, forces=forces, times=t)
    dt = dt[:, None]
    return np.hstack((states[:, :3] + dt * states[:, 3:] + 0.5 * dt * dt * a, states[:, 3:] + dt * a))


def _elevation_rate(station, states, epochs):
    """d(sin elevation)/dt of GCRF states at their epochs."""
    itrf = convert(states, epochs, "ITRF")
    relative, velocity = itrf.position - station.position, itrf.velocity
    up = station._axes[2]
    distance = np.sqrt(np.einsum("ij,ij->i", relative, relative))
    return (velocity @ up) / distance - (relative @ up) * np.einsum("ij,ij->i", relative, velocity) / distance ** 3


def refine(station, t, states, start, mass, forces=None):
    """The culminations at t (s from ``start``, an Epoch) with states (n, 6), each located again
    where the elevation's rate is zero: (t, states)."""
    t, states = np.array(t, dtype=np.float64), np.array(states, dtype=np.float64).reshape(-1, 6)
    if not len(t):
        return t, states
    step = np.full(len(t), _RATE_STEP)
    for _ in range(_NEWTON_STEPS):
        around = np.vstack((_carried(states, -step, mass, forces, t), states, _carried(states, step, mass, forces, t)))
        rates = _elevation_rate(station, around, start + np.concatenate((t - step, t, t + step)))
        before, here, after = rates.reshape(3, -1)
        slope = (after - before) / (2.0 * _RATE_STEP)
        with np.errstate(divide="ignore", invalid="ignore"):
            correction = np.where(slope != 0.0, -here / slope, 0.0)
        # A correction beyond the rate step is no refinement of a located maximum: keep the engine's.
        correction = np.where(np.isfinite(correction) & (np.abs(correction) < _RATE_STEP), correction, 0.0)
        states = _carried(states, correction, mass, forces, t)
        t = t + correction
    return t, states


def refine_found(prepared, which, t, y):
    """The engine's events of a run (function indices ``which``, times, states) with each
    culmination of a non-terminal ``StationPass`` located again (a terminal one ended the run on
    the engine's state, which stays)."""
    from ._engine import lib

    culminations = {}
    for row, index in enumerate(which.tolist()):
        kind, _, _, _, event = prepared.functions[index]
        if kind == lib.MORVANTIC_EVENT_CULMINATION and not event.terminal:
            culminations.setdefault(id(event), (event, []))[1].append(row)
    if not culminations:
        return t, y
    t, y = t.copy(), y.copy()
    start = prepared._epochs(0.0)
    mass, forces = float(prepared._job.spacecraft[0]), getattr(prepared._job, "forces", None)
    for event, rows in culminations.values():
        t[rows], y[rows] = refine(event.station, t[rows], y[rows], start, mass, forces)
    return t, y
