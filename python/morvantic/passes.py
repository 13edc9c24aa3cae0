"""Station passes as intervals, from the rise, culmination and set events of a run.

>>> from morvantic import GroundStation, events, propagate
>>> station = GroundStation(40.43, -4.25, 800.0, name="Robledo")
>>> leo = [6778137.0, 0.0, 0.0, 0.0, 4763.3, 6009.8]
>>> run = propagate(leo, "2024-03-01T00:00:00", duration=86400.0, events=[events.StationPass(station, 5.0)])
>>> passes = run.passes()
>>> len(passes) == len(run.events.named("rise")), passes.station[0]
(True, 'Robledo')

A pass runs from a rise to the following set of the same ``StationPass`` event; its culmination
is the highest of the culminations between them. A pass already above the event's minimum
elevation at the run's start begins there (``in_progress_at_start``), one still above at its end
ends there (``unfinished_at_end``): their rise or set is the run's end and the angles at that
end are those of the run's state, and where the culmination lies outside the run, the higher of
the cut ends stands for it. Angles are ``GroundStation.look_angles``': geometric, from the ITRF
states of the events.
"""

import collections

import numpy as np

from .epochs import Epoch
from .events import StationPass
from .frames import convert

__all__ = ["PassRecord", "PassTable"]

_COLUMNS = ("station", "rise_t", "culmination_t", "set_t", "max_elevation", "rise_azimuth", "culmination_azimuth",
            "set_azimuth", "duration", "in_progress_at_start", "unfinished_at_end", "source")

PassRecord = collections.namedtuple("PassRecord", _COLUMNS + ("rise", "culmination", "set"))
PassRecord.__doc__ = ("One pass: the station's name, the rise, culmination and set in s from the start and as "
                      "epochs, the maximum elevation and the azimuths (degrees), the duration (s), the two flags and "
                      "the StationPass event.")


class PassTable:
    """One row a pass, in order of rise: ``station`` (the event's name), ``rise_t``,
    ``culmination_t``, ``set_t`` (s from the start) and ``rise``, ``culmination``, ``set`` (Epoch
    arrays), ``max_elevation``, ``rise_azimuth``, ``culmination_azimuth``, ``set_azimuth``
    (degrees), ``duration`` (s), ``in_progress_at_start`` and ``unfinished_at_end`` (bool) and
    ``source`` (the ``StationPass``). ``to_dataframe()`` gives them as a pandas DataFrame."""

    def __init__(self, rows, start):
        rows = sorted(rows, key=lambda row: (row["rise_t"], row["station"]))
        for column in _COLUMNS:
            values = [row[column] for row in rows]
            if column in ("station", "source"):
                array = np.empty(len(values), dtype=object)
                array[:] = values
            elif column.startswith("in_") or column.startswith("unfinished"):
                array = np.array(values, dtype=bool)
            else:
                array = np.array(values, dtype=np.float64)
            array.flags.writeable = False
            setattr(self, column, array)
        self._start = start

    @property
    def rise(self):
        return self._start + self.rise_t

    @property
    def culmination(self):
        return self._start + self.culmination_t

    @property
    def set(self):
        return self._start + self.set_t

    def __len__(self):
        return len(self.rise_t)

    def __getitem__(self, index):
        values = [getattr(self, column)[index] for column in _COLUMNS]
        return PassRecord(*values, self.rise[index], self.culmination[index], self.set[index])

    def __iter__(self):
        return (self[k] for k in range(len(self)))

    def __repr__(self):
        counts = collections.Counter(self.station.tolist())
        return f"PassTable({len(self)} passes: {', '.join(f'{n} {c}' for n, c in counts.items()) or 'none'})"

    def to_dataframe(self):
        """Columns station, rise, culmination, set (UTC datetime64, or the t columns for epochs
        before 1960), max_elevation, the azimuths, duration and the two flags."""
        import pandas as pd

        frame = pd.DataFrame({"station": self.station.astype(str)})
        for name in ("rise", "culmination", "set"):
            try:
                frame[name] = getattr(self, name).datetime64
            except ValueError:
                frame[name + "_t"] = getattr(self, name + "_t")
        for column in _COLUMNS[4:-1]:
            frame[column] = getattr(self, column)
        return frame


def _matches(event, station):
    if station is None:
        return True
    if isinstance(station, StationPass):
        return event is station
    if isinstance(station, str):
        return station in (event.name, event.station.name)
    return (event.station.latitude, event.station.longitude, event.station.height) == (
        station.latitude, station.longitude, station.height)


def passes_of(table, station=None, trajectory=None, min_elevation=0.0):
    """The ``PassTable`` of the ``StationPass`` events of ``table`` (those over ``station``),
    with the run's states at its ends from ``trajectory`` where given; a station the run did not
    look for is searched on ``trajectory`` (above ``min_elevation`` degrees)."""
    from .stations import GroundStation

    if station is not None and not isinstance(station, (GroundStation, StationPass, str)):
        raise TypeError(f"station must be a GroundStation, its name or a StationPass, got {type(station).__name__}")
    sources = []
    for source in table.source:
        if isinstance(source, StationPass) and _matches(source, station) and not any(s is source for s in sources):
            sources.append(source)
    if trajectory is not None and station is not None and not sources and not isinstance(station, str):
        # A station the run did not look for: its crossings searched on the trajectory itself.
        event = station if isinstance(station, StationPass) else StationPass(station, min_elevation)
        table, sources = _searched(trajectory, event), [event]
    if station is not None and not sources:
        where = "" if isinstance(station, str) else "; Trajectory.passes(station) searches the trajectory for them"
        raise ValueError(f"no StationPass events {'named' if isinstance(station, str) else 'over'} {station!r} in this "
                         f"table{where}")
    span = table._span if trajectory is None else float(trajectory.t[-1])
    if trajectory is not None:
        start = trajectory.epoch
    else:
        start = table._epoch if table._epoch is not None else Epoch(table._jd0)
    rows = []
    for source in sources:
        rows += _passes(table.of(source), source, span, start, trajectory)
    return PassTable(rows, start)


def _angles(station, t, states, start):
    """Elevation and azimuth (degrees) of GCRF states at t (s from ``start``)."""
    if not len(t):
        return np.zeros(0), np.zeros(0)
    angles = station.angles(convert(np.asarray(states, dtype=np.float64).reshape(-1, 6), start + np.asarray(t),
                                    "ITRF"))
    return angles.elevation, angles.azimuth


def _passes(events, source, span, start, trajectory):
    station = source.station
    order = np.argsort(events.t, kind="stable")
    kinds, t, states = events.kind[order], events.t[order], events.state[order]
    elevation, azimuth = _angles(station, t, states, start)
    # The run's ends in time, where a pass is cut: a run back in time starts at the later one.
    backward = span is not None and span < 0.0
    early, late = (span, 0.0) if backward else (0.0, span)
    if trajectory is not None:
        end_elevation, end_azimuth = _angles(station, [early, late], trajectory.y[[-1, 0] if backward else [0, -1]],
                                             start)
    else:
        end_elevation, end_azimuth = np.full(2, np.nan), np.full(2, np.nan)
    crossings = [k for k in range(len(t)) if kinds[k] in ("rise", "set")]
    if crossings:
        above = kinds[crossings[0]] == "set"  # a first set: the run began inside a pass
    else:
        above = trajectory is not None and bool(end_elevation[0] >= source.min_elevation)
    rows = []
    # The pass open: (rise t, its elevation, its azimuth, whether the run began inside it).
    opened = (early, end_elevation[0], end_azimuth[0], True) if above else None

    def close(set_t, set_elevation, set_azimuth, unfinished):
        rise_t, rise_elevation, rise_azimuth, from_start = opened
        if backward:  # cut at the earlier end is cut at the run's end, and the later at its start
            from_start, unfinished = unfinished, from_start
        inside = [k for k in range(len(t)) if kinds[k] == "culmination" and rise_t <= t[k] <= set_t]
        candidates = [(elevation[k], t[k], azimuth[k]) for k in inside]
        if not candidates:
            candidates = [(e, when, a) for e, when, a in ((rise_elevation, rise_t, rise_azimuth),
                                                           (set_elevation, set_t, set_azimuth)) if np.isfinite(e)]
        peak = max(candidates) if candidates else (np.nan, np.nan, np.nan)
        rows.append({"station": source.name, "rise_t": rise_t, "culmination_t": float(peak[1]), "set_t": set_t,
                     "max_elevation": peak[0], "rise_azimuth": rise_azimuth, "culmination_azimuth": peak[2],
                     "set_azimuth": set_azimuth, "duration": set_t - rise_t, "in_progress_at_start": from_start,
                     "unfinished_at_end": unfinished, "source": source})

    for k in crossings:
        if kinds[k] == "rise":
            opened = (float(t[k]), elevation[k], azimuth[k], False)
        elif opened is not None:
            close(float(t[k]), elevation[k], azimuth[k], False)
            opened = None
    if opened is not None:
        close(late if span is not None else float(t[-1]), end_elevation[1], end_azimuth[1], True)
    return rows


_GRID = 30.0  # s: the longest interval the search looks across without the cubic guard's help
_ACCURACY = 1e-7  # s


def _elevation(station, trajectory, t):
    """sin(elevation), and its rate, of the trajectory at t (its dense output) from the station."""
    from ._pass_refinement import _elevation as elevation

    return elevation(station, trajectory.sample(t), trajectory.epoch + t)


def _bisected(g, lo, hi):
    """Roots of g between lo and hi (arrays, g of opposite signs at the ends), all at once, to
    1e-7 s, and whether g rises through each."""
    g_lo = g(lo)
    rising = ~(g_lo > 0.0)
    while len(lo) and float(np.max(hi - lo)) > _ACCURACY:
        middle = 0.5 * (lo + hi)
        g_middle = g(middle)
        same = (g_middle > 0.0) == (g_lo > 0.0)
        lo, hi, g_lo = np.where(same, middle, lo), np.where(same, hi, middle), np.where(same, g_middle, g_lo)
    return lo, rising


def _brackets(t, g, rate):
    """(lo, hi) of the sign changes of g on the grid t, with the cubic guard's two brackets where
    the ends lie on one side and the cubic through their values and rates swings across."""
    from ._custom_events import _cubic, _turns

    h = np.diff(t)
    g0, g1, d0, d1 = g[:-1], g[1:], rate[:-1] * h, rate[1:] * h
    apart = (g0 > 0.0) != (g1 > 0.0)
    lo, hi = list(t[:-1][apart]), list(t[1:][apart])
    near = ~apart & (0.9 * np.minimum(np.abs(g0), np.abs(g1)) <= (4.0 / 27.0) * (np.abs(d0) + np.abs(d1)))
    return lo, hi, [(k, [s for s in _turns(g0[k], g1[k], d0[k], d1[k]) if 0.0 < s < 1.0]) for k in np.flatnonzero(near)]


def _searched(trajectory, event):
    """The rise, culmination and set events of ``event`` (a StationPass) over the trajectory, searched
    on its dense output: a grid of its points at most 30 s apart, the sign changes of the
    elevation above the mask and of its rate, the cubic guard for passes shorter than the grid,
    each narrowed to 1e-7 s."""
    from .events import EventTable

    station, mask = event.station, np.sin(np.radians(event.min_elevation))
    t = np.asarray(trajectory.t, dtype=np.float64)
    if len(t) > 1 and t[-1] < t[0]:
        t = t[::-1]  # a run back in time, searched in increasing time
    pieces = np.maximum(np.ceil(np.diff(t) / _GRID), 1).astype(np.int64)
    grid = np.concatenate([np.repeat(t[:-1], pieces) + np.repeat(np.diff(t) / pieces, pieces) *
                           (np.arange(pieces.sum()) - np.repeat(np.cumsum(pieces) - pieces, pieces)), t[-1:]])
    sine, rate = _elevation(station, trajectory, grid)
    rows = []
    for values, rates, function, kinds in (
            (sine - mask, rate, lambda x: _elevation(station, trajectory, x)[0] - mask, ("rise", "set")),
            (rate, None, lambda x: _elevation(station, trajectory, x)[1], (None, "culmination"))):
        if rates is None:  # the rate's own rate, by differences, for the guard alone
            rates = np.gradient(values, grid)
        lo, hi, near = _brackets(grid, values, rates)
        for k, turns in near:
            for s in turns:
                middle = grid[k] + s * (grid[k + 1] - grid[k])
                g_middle = function(np.array([middle]))[0]
                if (g_middle > 0.0) != (values[k] > 0.0):
                    lo += [grid[k], middle]
                    hi += [middle, grid[k + 1]]
                    break
        if not lo:
            continue
        roots, rising = _bisected(function, np.array(lo), np.array(hi))
        for root, up in zip(roots.tolist(), rising.tolist()):
            kind = kinds[0] if up else kinds[1]
            if kind is not None:
                rows.append((root, kind, 1 if up else -1))
    rows.sort()
    if rows:
        states = trajectory.sample(np.array([r[0] for r in rows]))
        keep = [k for k, r in enumerate(rows) if r[1] != "culmination" or
                _elevation(station, trajectory, np.array([r[0]]))[0][0] >= mask]
        rows, states = [rows[k] for k in keep], states[keep]
    else:
        states = np.zeros((0, 6))
    return EventTable([event.crossing(kind) for _, kind, _ in rows], [d for _, _, d in rows],
                      [r for r, _, _ in rows], states, trajectory.epoch, span=float(trajectory.t[-1]))
