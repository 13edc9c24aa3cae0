"""Events of SGP4 trajectories, located on the dense output of their samples.

An SGP4 trajectory is a set of samples, not a run with steps: each event's function is
evaluated at the samples, a change of sign between two brackets a crossing, and the crossing
is narrowed by the Illinois method to 1e-7 s on the trajectory's own dense output
(``Trajectory.sample``, the Hermite polynomial through the samples and the force model's
derivatives there), all brackets of a trajectory at once. A function that crosses zero twice
between two samples is not seen: a finer ``every`` finds it. The shadow functions are the
engine's (the cosines of the separation of the Earth's and the Sun's discs and of their
apparent radii), with the Sun's geometric position from erfa.epv00 at each epoch.
"""

import erfa
import numpy as np

from .. import events as _events
from ..constants import EARTH_RADIUS
from ..events import EventTable
from ..trajectory import Trajectory, dated

__all__ = ["check", "locate"]

_TOLERANCE = 1e-7  # s
_ITERATIONS = 80
_SUPPORTED = (_events.Altitude, _events.Node, _events.Apsis, _events.StationPass, _events.Custom, _events.Eclipse)
_SUN_RADIUS = 6.957e8  # m, the IAU 2015 nominal solar radius, as the engine's shadows


def check(events):
    for event in events or ():
        if not isinstance(event, _events.Event):
            raise TypeError(f"events must be morvantic.events objects, got {type(event).__name__}")
        if not isinstance(event, _SUPPORTED):
            raise ValueError(f"{event.kind} events are not located on SGP4 trajectories; those located are "
                             f"altitude, impact, node, apsis, eclipse, pass and custom")


def _shadow(trajectory, sign):
    """The engine's shadow function of the penumbra (sign 1) or the umbra (-1): positive outside."""
    def g(t, y):
        tt = (trajectory.epoch + np.asarray(t, dtype=np.float64)).to("TT")
        heliocentric = erfa.epv00(np.ravel(tt.jd1), np.ravel(tt.jd2))[0]
        u = -heliocentric["p"] * erfa.DAU - y[:, :3]
        r = y[:, :3]
        d_sun, d_earth = np.linalg.norm(u, axis=1), np.linalg.norm(r, axis=1)
        cos_separation = -np.einsum("ij,ij->i", r, u) / (d_earth * d_sun)
        sin_earth = np.where(d_earth > EARTH_RADIUS, EARTH_RADIUS / d_earth, 1.0)
        sin_sun = np.minimum(1.0, _SUN_RADIUS / d_sun)
        cos_earth, cos_sun = np.sqrt(1.0 - sin_earth * sin_earth), np.sqrt(1.0 - sin_sun * sin_sun)
        value = (cos_earth * cos_sun - sign * (sin_earth * sin_sun)) - cos_separation
        if sign < 0.0:  # past the tip of the umbra's cone there is no umbra
            value = np.where(sin_sun >= sin_earth, 1.0 + (sin_sun - sin_earth), value)
        return value

    return g


def _functions(event, trajectory):
    """(g(t, states) -> values, direction, name rising, name falling) of ``event``."""
    if isinstance(event, _events.Altitude):
        if event.geodetic:
            def g(t, y):
                return trajectory.geodetic(t).height - event.height
        else:
            def g(t, y):
                return np.linalg.norm(y[:, :3], axis=1) - (EARTH_RADIUS + event.height)
        names = ("impact", "impact") if isinstance(event, _events.Impact) else ("altitude_rising", "altitude_falling")
        return [(g, event.direction if not isinstance(event, _events.Impact) else -1, *names)]
    if isinstance(event, _events.Node):
        return [(lambda t, y: y[:, 2], event.direction, "ascending_node", "descending_node")]
    if isinstance(event, _events.Apsis):
        return [(lambda t, y: np.einsum("ij,ij->i", y[:, :3], y[:, 3:]), event.direction, "periapsis", "apoapsis")]
    if isinstance(event, _events.Eclipse):
        return [(_shadow(trajectory, 1.0), 0, "penumbra_exit", "penumbra_entry"),
                (_shadow(trajectory, -1.0), 0, "umbra_exit", "umbra_entry")]
    if isinstance(event, _events.StationPass):
        def elevation(t, y):
            return event.station.look_angles(trajectory, trajectory.epoch + t).elevation - event.min_elevation

        def culmination(t, y):
            states = trajectory.in_frame("ITRF", t)
            relative = states.position - event.station.position
            up = event.station._axes[2]
            distance = np.linalg.norm(relative, axis=1)
            height = relative @ up
            # The rate of sin(elevation), counted where the satellite is above the threshold.
            rate = states.velocity @ up / distance - height * np.einsum("ij,ij->i", relative, states.velocity) / (
                distance ** 3)
            return np.where(np.degrees(np.arcsin(height / distance)) >= event.min_elevation, rate, 1.0)

        return [(elevation, 0, "rise", "set"), (culmination, -1, "culmination", "culmination")]
    return [(lambda t, y: event.values(t, y, lambda s: trajectory.epoch + s), event.direction, event.name,
             event.name)]


def _crossings(g, direction, trajectory):
    t, y = trajectory.t, trajectory.y
    values = np.asarray(g(t, y), dtype=np.float64)
    sign = np.sign(values)
    # A zero at a sample is that sample's event, not the end of a bracket.
    left = np.flatnonzero((sign[:-1] != sign[1:]) & (sign[1:] != 0) & (sign[:-1] != 0))
    exact = np.flatnonzero(sign == 0)
    a, b = t[left].astype(np.float64), t[left + 1].astype(np.float64)
    fa, fb = values[left], values[left + 1]
    rising = fb > fa
    for _ in range(_ITERATIONS):
        open_ = (b - a) > _TOLERANCE
        if not open_.any():
            break
        m = np.where(open_, a - fa * (b - a) / np.where(fb != fa, fb - fa, 1.0), a)
        m = np.where(open_ & ((m <= a) | (m >= b)), 0.5 * (a + b), m)
        fm = np.asarray(g(m, trajectory.sample(m)), dtype=np.float64)
        same = np.sign(fm) == np.sign(fa)
        # Illinois: halve the value kept at the end that stays, so the bracket closes from both sides.
        fb = np.where(open_ & same, fb * 0.5, np.where(open_, fa, fb))
        b = np.where(open_ & same, b, np.where(open_, a, b))
        a, fa = np.where(open_, m, a), np.where(open_, fm, fa)
        swap = a > b
        a, b, fa, fb = np.where(swap, b, a), np.where(swap, a, b), np.where(swap, fb, fa), np.where(swap, fa, fb)
    times = np.concatenate((0.5 * (a + b), t[exact]))
    signs = np.concatenate((np.where(rising, 1, -1), np.where(
        exact + 1 < len(t), np.sign(values[np.minimum(exact + 1, len(t) - 1)]) >= 0, True) * 2 - 1)).astype(int)
    keep = (signs == direction) | (direction == 0)
    return times[keep], signs[keep]


def locate(trajectory, events, impact):
    """``trajectory`` with the events met (``events``, and the impact where ``impact``), ended on
    the first terminal one."""
    chosen = list(events or ())
    if impact and not any(isinstance(e, _events.Impact) for e in chosen):
        # The surface is reached only inside the sphere of the equatorial radius.
        if np.min(np.einsum("ij,ij->i", trajectory.position, trajectory.position)) < EARTH_RADIUS ** 2:
            chosen.append(_events.Impact())
    if not chosen:
        return trajectory
    found = []
    for order, event in enumerate(chosen):
        for g, direction, up, down in _functions(event, trajectory):
            times, signs = _crossings(g, direction, trajectory)
            for time, sign in zip(times.tolist(), signs.tolist()):
                found.append((time, order, up if sign > 0 else down, sign, event))
    found.sort(key=lambda item: (item[0], item[1]))
    counts, kept, stop = {}, [], None
    for time, _, name, sign, event in found:
        count = counts.get(id(event), 0)
        if event.max_count is not None and count >= event.max_count:
            continue
        counts[id(event)] = count + 1
        kept.append((time, name, sign))
        if event.terminal and (event.max_count is None or count + 1 == event.max_count):
            stop = (time, name)
            break
    times = np.array([k[0] for k in kept])
    states = trajectory.sample(times) if kept else np.zeros((0, 6))
    table = EventTable([k[1] for k in kept], [k[2] for k in kept], times, states, trajectory._epoch,
                       float(trajectory.jd[0]))
    t, jd, y, stopped = trajectory.t, trajectory.jd, trajectory.y, None
    if stop is not None:
        before = int(np.searchsorted(t, stop[0], side="left"))
        t = np.append(t[:before], stop[0])
        jd = np.append(jd[:before], float(jd[0]) + stop[0] / 86400.0)
        y = np.vstack((y[:before], trajectory.sample(stop[0])))
        stopped = stop[1]
    result = Trajectory(t, jd, y, trajectory.method, len(t) - 1, trajectory.step, trajectory.mass, events=table,
                        stopped_by=stopped)
    return dated(result, trajectory._epoch) if trajectory._epoch is not None else result
