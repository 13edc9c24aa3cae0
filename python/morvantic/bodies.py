"""Where other bodies and the Earth's axis are, as the engine's tracks: the Sun (erfa.epv00), the
CIP (erfa.xys06a) and the Earth's axis with polar motion (the ITRF's z axis in GCRF), at nodes
with their rates, for events and force terms alike. A track is (t0, step, nodes): nodes at
t0 + k step seconds from a run's start, six numbers each (the vector, then its rate), which the
engine interpolates by cubic Hermite.
"""

import functools
import math
import warnings

import erfa
import numpy as np

from .constants import SECONDS_PER_DAY
from .epochs import Epoch

DATES = (2378496.5, 2524593.5)  # 1800 to 2200: the precession models' range, as Julian dates
_NODES_AT_ONCE = 1024  # a table's nodes made in one call into erfa, tens of milliseconds
AXIS_NODE_STEP = 3600.0  # the Earth's axis circles the CIP once a day: 1e-11 rad between nodes
# Longer spans follow the CIP from day to day, without polar motion (some 1e-6 rad): an hourly
# track of a year is 8,760 nodes, of a century 50 MB.
AXIS_LONGEST_SPAN = 400 * SECONDS_PER_DAY


def key(start, epoch):
    """A run's start as (jd1, jd2, scale): ``epoch`` (an Epoch) or, where None, the number
    ``start``, which is a TT Julian date. Tracks are cached by it."""
    if epoch is None:
        return float(start), 0.0, "TT"
    return float(epoch.jd1), float(epoch.jd2), epoch.scale


def start_tt(start, epoch):
    """The TT Julian date (two doubles) of a start, as ``key`` takes it."""
    if epoch is None:
        return float(start), 0.0
    return _tt(float(epoch.jd1), float(epoch.jd2), epoch.scale)


@functools.lru_cache(maxsize=256)
def _tt(jd1, jd2, scale):
    tt = Epoch((jd1, jd2), scale).to("TT")
    return float(tt.jd1), float(tt.jd2)


def dated(start, span):
    """True where a run from the Julian date ``start`` over ``span`` seconds has real dates: its
    middle within 1800 to 2200, where the Earth's axis is that of the precession models."""
    middle = start + 0.5 * span / SECONDS_PER_DAY
    return DATES[0] <= middle <= DATES[1]


@functools.lru_cache(maxsize=64)
def sun(first, count):
    """The Sun's geocentric position and velocity (m, m/s) at TT days first, first + 1, ..."""
    days = np.arange(count, dtype=np.float64)
    with warnings.catch_warnings():  # epv00 calls dates beyond 1900-2100 dubious; its error there is what is stated
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        heliocentric = np.concatenate([erfa.epv00(np.full(len(days[lo:lo + _NODES_AT_ONCE]), first),
                                                  days[lo:lo + _NODES_AT_ONCE])[0]
                                       for lo in range(0, max(count, 1), _NODES_AT_ONCE)])
    nodes = np.hstack((-heliocentric["p"] * erfa.DAU, -heliocentric["v"] * (erfa.DAU / SECONDS_PER_DAY)))
    nodes.flags.writeable = False
    return nodes


@functools.lru_cache(maxsize=64)
def cips(first, count):
    """The CIP as a unit vector and its rate (per second) at TT days first, first + 1, ..."""
    days = np.arange(count, dtype=np.float64)
    x, y = np.empty(count), np.empty(count)
    # In pieces of some tens of milliseconds, between which Ctrl-C is seen: 400 years of days
    # take seconds, which one call into erfa would keep from being interrupted.
    for lo in range(0, count, _NODES_AT_ONCE):
        hi = min(lo + _NODES_AT_ONCE, count)
        x[lo:hi], y[lo:hi] = erfa.xys06a(np.full(hi - lo, first), days[lo:hi])[:2]
    # The rate from the nodes themselves: the CIP turns so slowly that differences over a day
    # leave it within 1e-12 rad between nodes.
    pole = np.column_stack((x, y, np.sqrt(1.0 - x * x - y * y)))
    rate = np.gradient(pole, SECONDS_PER_DAY, axis=0)
    nodes = np.hstack((pole, rate))
    nodes.flags.writeable = False
    return nodes


@functools.lru_cache(maxsize=64)
def cip(day):
    """The CIP as a unit vector at the TT Julian date ``day``."""
    x, y = erfa.xys06a(day, 0.0)[:2]
    return (float(x), float(y), math.sqrt(1.0 - x * x - y * y))


def cip_track(start_key, span):
    """The CIP at whole TT days over a run, from the day before its earlier end to two after its
    later one (a negative ``span`` runs back from the start)."""
    tt1, tt2 = _tt(*start_key)
    first = math.floor(tt1 + tt2 + min(span, 0.0) / SECONDS_PER_DAY) - 1.0
    count = int(math.ceil((tt1 - first) + tt2 + max(span, 0.0) / SECONDS_PER_DAY)) + 2
    t0 = ((first - tt1) - tt2) * SECONDS_PER_DAY
    return t0, SECONDS_PER_DAY, cips(first, count)


def run_nodes(span, step):
    """Node times (s from the start) covering a run of ``span`` seconds, one node beyond each end
    (a negative ``span``: a run back from the start)."""
    if span < 0.0:
        return np.arange(-1.0 - math.ceil(-span / step), 2.0) * step
    return np.arange(-1.0, math.ceil(span / step) + 2.0) * step


_J2000 = 2451545.0


def _grid(start_key, span, step):
    """Nodes every ``step`` seconds on a grid fixed in TT (whole multiples since J2000), from
    one before a run's start to one after its end: (the first node's index, the count, the
    first node's time in seconds from the start). Runs whose spans overlap share nodes, so
    their tables are made once a day, not once a run."""
    tt1, tt2 = _tt(*start_key)
    per_day = SECONDS_PER_DAY / step
    since = ((tt1 - _J2000) + tt2) * per_day
    # A negative span runs back from the start: the grid covers [span, 0].
    first = math.floor(since + min(span, 0.0) / step) - 1
    count = int(math.ceil(since + max(span, 0.0) / step)) + 1 - first + 1
    t0 = (((_J2000 - tt1) + first / per_day) - tt2) * SECONDS_PER_DAY
    return first, count, t0


def _blocks(make, first, count, per_day):
    """Rows first .. first + count - 1 of a table made a day at a time by ``make(day)``."""
    day0, day1 = first // per_day, (first + count - 1) // per_day
    rows = np.concatenate([make(day) for day in range(day0, day1 + 1)])
    return rows[first - day0 * per_day:first - day0 * per_day + count]


@functools.lru_cache(maxsize=4096)
def _axis_day(day):
    """The ITRF's z axis in GCRF and its rate at the hours of TT day ``day`` since J2000, or
    None where there is no UT1 then."""
    from .frames import convert

    axis = np.zeros((24, 6))
    axis[:, 2] = 1.0
    try:
        moving = convert(axis, Epoch((_J2000 + day, 0.0), "TT") + np.arange(24) * AXIS_NODE_STEP, "GCRF",
                         source="ITRF")
    except ValueError:
        return None
    nodes = np.ascontiguousarray(moving.y)
    nodes.flags.writeable = False
    return nodes


@functools.lru_cache(maxsize=32)
def earth_axis_track(start_key, span):
    """The ITRF's z axis in GCRF at whole TT hours over a run (polar motion included), or None
    where the epochs have no UT1 (day counts before 1960)."""
    first, count, t0 = _grid(start_key, span, AXIS_NODE_STEP)
    days = [_axis_day(day) for day in range(first // 24, (first + count - 1) // 24 + 1)]
    if any(day is None for day in days):
        return None
    nodes = _blocks(_axis_day, first, count, 24)
    nodes.flags.writeable = False
    return t0, AXIS_NODE_STEP, nodes


def axis_track(start, start_key, span):
    """The Earth's axis over a run from the Julian date ``start`` (its ``key``), as the force
    terms that act about it read it: hourly with polar motion for spans up to
    AXIS_LONGEST_SPAN where UT1 is known, else the CIP day by day; None for a run without real
    dates (the z axis of the states)."""
    if not dated(start, span):
        return None
    if abs(span) <= AXIS_LONGEST_SPAN:
        track = earth_axis_track(start_key, float(span))
        if track is not None:
            return track
    return cip_track(start_key, span)


ROTATION_NODE_STEP = 21600.0  # the slow parts of the Earth's rotation: nutation's shortest terms take days


_ROTATION_PER_DAY = int(SECONDS_PER_DAY / ROTATION_NODE_STEP)


def _linear_angle(tt_days_since_j2000):
    """The Earth's rotation angle as a linear function of TT: ERA's value at J2000 TT plus its
    rate per SI second; the drift of UT1 from it goes into L."""
    from . import frames

    return frames._ERA_J2000 + frames._EARTH_ROTATION * (tt_days_since_j2000 * SECONDS_PER_DAY)


@functools.lru_cache(maxsize=4096)
def _rotation_day(day):
    """The columns of L and W (morvantic/forces.h) and their rates at the six-hour nodes of TT
    day ``day`` since J2000, (4, 6, 6): L = Q R3(-delta), delta = ERA - the linear angle. None
    where there is no UT1 then."""
    from . import frames

    t = np.arange(_ROTATION_PER_DAY) * ROTATION_NODE_STEP
    try:
        c2i, c2i_rate, era, spin, pom, pom_rate, _ = frames._earth_fixed(Epoch((_J2000 + day, 0.0), "TT") + t, "auto")
    except ValueError:
        return None
    omega = frames._EARTH_ROTATION
    delta = np.angle(np.exp(1j * (era - _linear_angle(day + t / SECONDS_PER_DAY))))  # small
    delta_rate = spin - omega
    c, s = np.cos(delta), np.sin(delta)
    zero, one = np.zeros_like(c), np.ones_like(c)
    turn = np.stack([np.stack([c, -s, zero], -1), np.stack([s, c, zero], -1), np.stack([zero, zero, one], -1)], -2)
    turn_rate = np.stack([np.stack([-s, -c, zero], -1), np.stack([c, -s, zero], -1),
                          np.stack([zero, zero, zero], -1)], -2) * delta_rate[:, None, None]
    q, q_rate = np.transpose(c2i, (0, 2, 1)), np.transpose(c2i_rate, (0, 2, 1))
    left, left_rate = q @ turn, q_rate @ turn + q @ turn_rate
    w, w_rate = np.transpose(pom, (0, 2, 1)), np.transpose(pom_rate.reshape(-1, 3, 3), (0, 2, 1))
    columns = [np.hstack((m[:, :, j], r[:, :, j])) for m, r in ((left, left_rate), (w, w_rate)) for j in range(3)]
    table = np.stack(columns, 1)
    table.flags.writeable = False
    return table


@functools.lru_cache(maxsize=32)
def earth_rotation(start_key, span):
    """The rotation from the ITRF to GCRF over a run as L(t) R3(-theta(t)) W(t): theta = theta0 +
    omega t exactly (omega the rate of erfa.era00 per second), L = Q R3(-delta) the
    precession-nutation matrix with the drift delta of the Earth rotation angle from theta, and W
    the polar motion, at six-hour nodes fixed in TT. Returns (theta0, omega, six tracks: the
    columns of L, then of W), or None where the epochs have no UT1 (before 1960)."""
    from . import frames

    first, count, t0 = _grid(start_key, span, ROTATION_NODE_STEP)
    days = range(first // _ROTATION_PER_DAY, (first + count - 1) // _ROTATION_PER_DAY + 1)
    if any(_rotation_day(day) is None for day in days):
        return None
    table = _blocks(_rotation_day, first, count, _ROTATION_PER_DAY)
    tt1, tt2 = _tt(*start_key)
    theta0 = math.fmod(_linear_angle((tt1 - _J2000) + tt2), 2.0 * math.pi)
    tracks = []
    for j in range(6):
        nodes = np.ascontiguousarray(table[:, j, :])
        nodes.flags.writeable = False
        tracks.append((t0, ROTATION_NODE_STEP, nodes))
    return theta0, frames._EARTH_ROTATION, tuple(tracks)
