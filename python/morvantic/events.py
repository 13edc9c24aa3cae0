"""Events of a propagation: crossings located while it runs, and conditions that stop it.

Each event is a function of the time and the state whose zero crossings the engine finds on
every accepted step's dense output (the step's own polynomial for ``taylor``, the Hermite
polynomial of its end states for the others), to 1e-7 s. A step whose ends lie on one side is
searched as well where a cubic through the ends' values and rates swings to the other side (a
graze, or two crossings within one step).

>>> from morvantic import propagate, events
>>> leo = [6778137.0, 0.0, 0.0, 0.0, 5000.0, 5800.0]  # on the equator, heading north
>>> trajectory = propagate(leo, 0.0, 0.25, events=[events.Node(), events.Apsis()])
>>> [str(name) for name in trajectory.events.name][:3]  # crossings at the start count
['ascending_node', 'apoapsis', 'descending_node']

- ``Altitude(height, direction="both", geodetic=True)`` (``"rising"`` or ``"falling"``, the names
  of its crossings; ``"increasing"`` and ``"decreasing"`` are synonyms, as for ``Custom``): the geodetic height on the WGS84
  ellipsoid crosses ``height`` metres (``geodetic=False``: the height above the sphere of the
  equatorial radius, a geocentric radius of ``EARTH_RADIUS + height``).
- ``Impact()``: height 0, falling, terminal. ``propagate`` looks for it unless ``impact=False``:
  a propagation that reaches the surface stops there, ``trajectory.stopped_by == "impact"``.
- ``Node(direction="both")``: the equator of the states (z = 0), "ascending", "descending".
- ``Apsis(kind="both")``: the radial velocity crosses 0, "periapsis" or "apoapsis".
- ``Eclipse(model="conical")``: entry into and exit from the penumbra and the umbra, the Earth a
  sphere of the equatorial radius, the Sun's geocentric position from pyerfa (epv00, geometric,
  without light time or aberration).
- ``StationPass(station, min_elevation=0.0)``: rise, culmination and set over a
  ``GroundStation`` (elevation above its ellipsoid tangent plane, the station placed in the GCRF
  through ``morvantic.frames``).
- ``Custom(function, direction="both", terminal=False, rate=None)``: ``function(t, states)`` with
  ``t`` (n,) seconds from the start and ``states`` (n, 6) (read-only copies), returning n values (``rate``, if given,
  their time derivative); searched as the engine searches its own (``morvantic._custom_events``):
  the same bracketing on the same polynomials, so it finds what the equivalent built-in finds.

Every event takes ``terminal=`` (stop the propagation there: its last point is the event's
state), ``max_count=`` (record at most that many; a terminal event stops at its
``max_count``-th) and ``name=``, which its crossings carry after their kind ("rise:Robledo").
Heights of ``Altitude`` are those ``Trajectory.geodetic``
gives: the ellipsoid follows the Earth's axis through the ITRF (polar motion included) where
the epochs have UT1. The impact every run looks for, and heights without UT1, use the
Celestial Intermediate Pole of the run's middle epoch for a start between 1800 and 2200
(centimetres from those heights), the z axis of the states for other day counts.
"""

import collections
import functools
import math
import numbers
import pickle
import types

import numpy as np

from . import bodies
from ._checks import finite_number, whole_number
from ._engine import ffi, lib
from .constants import EARTH_RADIUS, SECONDS_PER_DAY
from .epochs import Epoch

__all__ = ["Altitude", "Apsis", "Custom", "Eclipse", "Event", "EventTable", "Impact", "Node", "StationPass"]

# The names of an altitude's crossings, with the words of a function's sign change as synonyms.
_DIRECTIONS = {"both": 0, "rising": 1, "falling": -1, "increasing": 1, "decreasing": -1, 0: 0, 1: 1, -1: -1}
_SUN_NODE_STEP = SECONDS_PER_DAY  # the Sun's track: tens of metres off its path between nodes
_STATION_NODE_STEP = 300.0  # a station's track: some millimetres
_AXIS_NODE_STEP = bodies.AXIS_NODE_STEP
_ONE_POLE_SPAN = 2 * SECONDS_PER_DAY  # longer runs follow the pole of date from day to day
_DATES = bodies.DATES


def _direction(name, value, allowed=_DIRECTIONS):
    try:
        return allowed[value]
    except (KeyError, TypeError):
        pass
    choices = ", ".join(repr(k) for k in allowed if isinstance(k, str))
    if allowed is _DIRECTIONS:
        choices = "'both', 'rising' or 'falling' (or 'increasing', 'decreasing', 1, -1, 0)"
    raise ValueError(f"{name} must be one of {choices}; got {value!r}")


_MOST_COUNT = 2 ** 63  # a count the engine holds on every platform


class EventName(str):
    """A crossing's name ("rise:Robledo") that also carries its ``kind`` ("rise") and the event
    object that looks for it (``source``), so that every table built from names keeps both."""

    def __new__(cls, name, kind, source):
        self = super().__new__(cls, name)
        self.kind, self.source = kind, source
        return self

    def __reduce__(self):
        return EventName, (str(self), self.kind, self.source)


class Event:
    """The options every event takes: ``terminal``, ``max_count`` (None: no limit) and ``name``,
    which tells its crossings from those of other events of the same kind: each is named
    ``kind:name`` ("rise:Robledo", "altitude_falling:120km"), or ``kind`` alone where the event
    has no name (nodes, apsides, eclipses, impact)."""

    kind = "event"

    def __init__(self, *, terminal=False, max_count=None, name=None):
        if name is not None and (not isinstance(name, str) or not name):
            raise TypeError(f"{self.kind}: name must be a non-empty string or None, got {name!r}")
        self._name = name
        if not isinstance(terminal, (bool, np.bool_)):
            raise TypeError(f"{self.kind}: terminal must be True or False, got {type(terminal).__name__}")
        if max_count is not None:
            max_count = whole_number(f"{self.kind}: max_count", max_count)
            if not 1 <= max_count < _MOST_COUNT:
                raise ValueError(f"{self.kind}: max_count must be at least 1 and below 2**63, got {max_count}")
        self.terminal, self.max_count = bool(terminal), max_count

    # Each event is one or more functions for the engine: (kind, direction, value, tracks,
    # name when rising, name when falling).
    def _functions(self, context):
        raise NotImplementedError

    @property
    def name(self):
        """The name its crossings carry after their kind: the one given, or one from its parameters."""
        return self._name if self._name is not None else self._default_name()

    def _default_name(self):
        return None

    def crossing(self, kind):
        """The ``EventName`` of this event's crossings of ``kind``."""
        label = self.name
        return EventName(kind if label is None else f"{kind}:{label}", kind, self)

    def __repr__(self):
        options = "".join(f", {k}={v!r}" for k, v in self._options().items())
        return f"{type(self).__name__}({options.lstrip(', ')})"

    def _options(self):
        options = {} if self._name is None else {"name": self._name}
        if self.terminal:
            options["terminal"] = True
        if self.max_count is not None:
            options["max_count"] = self.max_count
        return options


class Altitude(Event):
    kind = "altitude"

    def __init__(self, height, direction="both", *, geodetic=True, terminal=False, max_count=None, name=None):
        super().__init__(terminal=terminal, max_count=max_count, name=name)
        self.height = finite_number(f"{self.kind}: height", height, " of metres")
        self.direction = _direction(f"{self.kind}: direction", direction)
        if not isinstance(geodetic, (bool, np.bool_)):
            raise TypeError(f"{self.kind}: geodetic must be True or False, got {type(geodetic).__name__}")
        self.geodetic = bool(geodetic)

    def _functions(self, context):
        kind = lib.MORVANTIC_EVENT_HEIGHT if self.geodetic else lib.MORVANTIC_EVENT_RADIUS
        return [(kind, self.direction, self.height, None, "altitude_rising", "altitude_falling")]

    def _default_name(self):
        return f"{self.height / 1000.0:g}km" + ("" if self.geodetic else "_spherical")

    def _options(self):
        return {"height": self.height, "direction": _name_of(self.direction), **super()._options()}


class Impact(Altitude):
    kind = "impact"

    def __init__(self, *, terminal=True, max_count=None, name=None):
        super().__init__(0.0, "falling", terminal=terminal, max_count=max_count, name=name)

    def _functions(self, context):
        # Reaching the surface as the run goes: back in time that is where the height rose through it.
        falling = getattr(context._job, "direction", 1.0) > 0.0
        return [(lib.MORVANTIC_EVENT_HEIGHT, -1 if falling else 1, 0.0, None, "impact", "impact")]

    def _default_name(self):
        return None

    def _options(self):
        options = Event._options(self)
        if not self.terminal:
            options["terminal"] = False  # its default is True
        else:
            del options["terminal"]
        return options


class _Named(Event):
    """An event of one engine function whose two directions have names of their own: the
    choices ``_choices`` (rising, falling) of the option ``_option``, the crossings ``_names``."""

    _option = "direction"

    def __init__(self, choice, *, terminal=False, max_count=None, name=None):
        super().__init__(terminal=terminal, max_count=max_count, name=name)
        rising, falling = self._choices
        self.direction = _direction(f"{self.kind}: {self._option}", choice, {"both": 0, rising: 1, falling: -1})

    def _functions(self, context):
        return [(self._engine_kind, self.direction, 0.0, None, *self._names)]

    def _options(self):
        chosen = {} if self.direction == 0 else {self._option: self._choices[0 if self.direction > 0 else 1]}
        return {**chosen, **super()._options()}


class Node(_Named):
    kind = "node"
    _engine_kind = lib.MORVANTIC_EVENT_NODE
    _choices, _names = ("ascending", "descending"), ("ascending_node", "descending_node")

    def __init__(self, direction="both", *, terminal=False, max_count=None, name=None):
        super().__init__(direction, terminal=terminal, max_count=max_count, name=name)


class Apsis(_Named):
    kind = "apsis"
    _option = "kind"
    _engine_kind = lib.MORVANTIC_EVENT_APSIS
    _choices = _names = ("periapsis", "apoapsis")

    def __init__(self, kind="both", *, terminal=False, max_count=None, name=None):
        super().__init__(kind, terminal=terminal, max_count=max_count, name=name)


class Eclipse(Event):
    kind = "eclipse"

    def __init__(self, model="conical", *, terminal=False, max_count=None, name=None):
        super().__init__(terminal=terminal, max_count=max_count, name=name)
        if model != "conical":
            raise ValueError(f"{self.kind}: model must be 'conical', got {model!r}")
        self.model = model

    def _functions(self, context):
        sun = context.sun_track()
        return [(lib.MORVANTIC_EVENT_PENUMBRA, 0, 0.0, [sun], "penumbra_exit", "penumbra_entry"),
                (lib.MORVANTIC_EVENT_UMBRA, 0, 0.0, [sun], "umbra_exit", "umbra_entry")]


class StationPass(Event):
    kind = "pass"

    def __init__(self, station, min_elevation=0.0, *, terminal=False, max_count=None, name=None):
        super().__init__(terminal=terminal, max_count=max_count, name=name)
        from .stations import GroundStation

        if not isinstance(station, GroundStation):
            raise TypeError(f"{self.kind}: station must be a morvantic.GroundStation, got {type(station).__name__}")
        self.station = station
        self.min_elevation = finite_number(f"{self.kind}: min_elevation", min_elevation, " of degrees")
        if not -90.0 <= self.min_elevation <= 90.0:
            raise ValueError(f"{self.kind}: min_elevation must lie within [-90, 90] degrees, got "
                             f"{self.min_elevation!r}")

    def _functions(self, context):
        position, zenith = context.station_tracks(self.station)
        sine = math.sin(math.radians(self.min_elevation))
        return [(lib.MORVANTIC_EVENT_ELEVATION, 0, sine, [position, zenith], "rise", "set"),
                (lib.MORVANTIC_EVENT_CULMINATION, -1, sine, [position, zenith], "culmination", "culmination")]

    def _default_name(self):
        station = self.station
        return station.name if station.name else f"station_{station.latitude:g}_{station.longitude:g}"

    def _options(self):
        return {"station": self.station, "min_elevation": self.min_elevation, **super()._options()}


class Custom(Event):
    kind = "custom"

    def __init__(self, function, direction="both", *, terminal=False, max_count=None, name=None, rate=None):
        super().__init__(terminal=terminal, max_count=max_count)
        if not callable(function):
            raise TypeError(f"{self.kind}: function must be callable, got {type(function).__name__}")
        if rate is not None and not callable(rate):
            raise TypeError(f"{self.kind}: rate must be callable or None, got {type(rate).__name__}")
        self.function, self.rate = function, rate
        self.direction = _direction(f"{self.kind}: direction", direction)
        name = name if name is not None else getattr(function, "__name__", "custom")
        if not isinstance(name, str):
            raise TypeError(f"{self.kind}: name must be a string, got {type(name).__name__}")
        self._name = name

    def _functions(self, context):
        return []

    def crossing(self, kind=None):
        # A custom event's crossings carry its own name alone: it says what they are.
        return EventName(self._name, self.kind, self)

    def _options(self):
        direction = {} if self.direction == 0 else {"direction": _name_of(self.direction)}
        rate = {} if self.rate is None else {"rate": self.rate}
        return {"function": self.function, **direction, **rate, **super()._options()}

    def values(self, t, y, epoch, function=None):
        """The function (or ``function``, its rate) at n points, checked: a failure names the event
        and the epochs."""
        try:
            values = (self.function if function is None else function)(_read_only_copy(t), _read_only_copy(y))
        except Exception as exc:
            exc.add_note(f"raised by the custom event {self.name!r} evaluated at t = {t[0]!r} to {t[-1]!r} s "
                         f"(epoch {epoch(t[0])})")
            raise
        try:
            values = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"custom event {self.name!r} must return {len(t)} numbers, got "
                            f"{type(values).__name__}") from None
        if values.shape != (len(t),):
            raise ValueError(f"custom event {self.name!r} must return an array of shape ({len(t)},) for {len(t)} "
                             f"states, got shape {values.shape}")
        return values


def _read_only_copy(array):
    """What a custom function is given: its own copy, so that a write can reach nothing of the run."""
    copy = np.array(array, dtype=np.float64)
    copy.flags.writeable = False
    return copy


# The events the command line offers: name -> (make, description); "pass" is made with its station.
COMMAND_EVENTS = {
    "impact": (Impact, "reaching the surface; on unless --no-impact"),
    "node": (Node, "equator crossings"),
    "apsis": (Apsis, "periapsis and apoapsis"),
    "eclipse": (Eclipse, "umbra and penumbra entry and exit"),
    "pass": (StationPass, "rise, culmination and set over --station"),
}


def _name_of(direction):
    return {0: "both", 1: "rising", -1: "falling"}[direction]


class EventRecord(collections.namedtuple("EventRecord", "name direction t epoch state")):
    """One event: its name, direction, t, epoch and state, with ``kind`` and ``source`` (the
    event object that found it) as attributes."""

    kind = None
    source = None


def _objects(values):
    array = np.empty(len(values), dtype=object)
    array[:] = values
    return array


class EventTable:
    """The events of a trajectory in time order: ``name`` (which event: "impact",
    "ascending_node", "umbra_entry", "rise:Robledo", "altitude_falling:120km", a custom event's
    name), ``kind`` (what happened, without the event's name: "rise", "altitude_falling", and
    "custom" for custom events), ``source`` (the event object that found it; None in a table
    made without), ``direction`` (+1 where the event's function rose through zero, -1 where it
    fell), ``t`` (s from the start), ``epochs`` and ``state`` (n, 6). Indexing gives an
    ``EventRecord``; ``to_dataframe()`` a pandas DataFrame; ``named(*names)`` the events of
    those names or kinds; ``passes()`` the station passes as intervals."""

    __slots__ = ("name", "_kind", "_source", "direction", "t", "state", "_epoch", "_jd0", "_span")

    def __init__(self, name, direction, t, state, epoch=None, jd0=0.0, *, kind=None, source=None, span=None):
        # The names as given (a run's EventName objects carry their kind and source, read only
        # when asked for); kind and source as given where a table passes its own on.
        self.name = _objects(list(name))
        self._kind = None if kind is None else _objects(list(kind))
        self._source = None if source is None else _objects(list(source))
        self.direction = np.asarray(direction, dtype=np.int8)
        self.t = np.asarray(t, dtype=np.float64)
        self.state = np.asarray(state, dtype=np.float64).reshape(-1, 6)
        self._epoch, self._jd0 = epoch, jd0
        self._span = None if span is None else float(span)  # the run's, for passes cut by its ends
        for array in (self.name, self._kind, self._source, self.direction, self.t, self.state):
            if array is not None:
                array.flags.writeable = False

    def _read_names(self):
        rows = {}  # a run's rows share a few EventName objects: each is read once
        for n in self.name:
            if id(n) not in rows:
                rows[id(n)] = (getattr(n, "kind", None) or str(n), getattr(n, "source", None))
        if self._kind is None:
            self._kind = _objects([rows[id(n)][0] for n in self.name])
            self._kind.flags.writeable = False
        if self._source is None:
            self._source = _objects([rows[id(n)][1] for n in self.name])
            self._source.flags.writeable = False

    @property
    def kind(self):
        if self._kind is None:
            self._read_names()
        return self._kind

    @property
    def source(self):
        if self._source is None:
            self._read_names()
        return self._source

    def _subset(self, keep, epoch=None, span=None):
        return EventTable(self.name[keep], self.direction[keep], self.t[keep], self.state[keep],
                          self._epoch if epoch is None else epoch, self._jd0, kind=self.kind[keep],
                          source=self.source[keep], span=self._span if span is None else span)

    @classmethod
    def empty(cls, epoch=None, jd0=0.0, span=None):
        return cls([], [], [], np.zeros((0, 6)), epoch, jd0, span=span)

    def dated(self, epoch):
        # Shares the read-only columns: a run's table dated once its start epoch is known.
        table = object.__new__(EventTable)
        for slot in EventTable.__slots__:
            setattr(table, slot, getattr(self, slot))
        table._epoch = epoch
        return table

    def spanning(self, span):
        """This table with the span of its run (s), for ``passes``."""
        return self._subset(slice(None), span=span)

    @property
    def epochs(self):
        """The epoch of each event, an array Epoch (TT Julian dates for a plain-number start)."""
        start = self._epoch if self._epoch is not None else Epoch(self._jd0)
        return start + self.t

    @property
    def jd(self):
        return self._jd0 + self.t / SECONDS_PER_DAY if self._epoch is None else self.epochs.jd

    def __len__(self):
        return len(self.t)

    def __getitem__(self, index):
        if isinstance(index, numbers.Integral):
            record = EventRecord(self.name[index], int(self.direction[index]), float(self.t[index]),
                                 self.epochs[index], self.state[index])
            record.kind, record.source = self.kind[index], self.source[index]
            return record
        raise TypeError("EventTable indices must be integers; named() selects by name")

    def __iter__(self):
        return (self[k] for k in range(len(self)))

    def named(self, *names):
        """The events whose name or kind is one of ``names``."""
        return self._subset(np.isin(self.name, names) | np.isin(self.kind, names))

    def of(self, event):
        """The events that ``event`` (an event object given to the propagation) found."""
        return self._subset(np.array([source is event for source in self.source], dtype=bool))

    def passes(self, station=None):
        """The passes over the stations of the run's ``StationPass`` events (or over ``station``
        alone: a ``GroundStation``, its name or its ``StationPass``) as intervals: a
        ``morvantic.passes.PassTable``. A pass whose rise or set lies outside the run is cut at
        its start or end and flagged; a pass that covers the whole run, with neither, is seen
        only by ``Trajectory.passes``."""
        from .passes import passes_of

        return passes_of(self, station)

    def __repr__(self):
        counts = collections.Counter(self.name.tolist())
        return f"EventTable({len(self)} events: {', '.join(f'{n} {c}' for n, c in counts.items()) or 'none'})"

    def to_dataframe(self):
        """A pandas DataFrame of the events; its ``attrs`` hold ``metadata``."""
        import pandas as pd

        frame = pd.DataFrame({"name": self.name.astype(str), "kind": self.kind.astype(str),
                              "direction": self.direction, "t": self.t})
        try:
            frame["utc"] = self.epochs.datetime64
        except ValueError:
            frame["jd"] = self.jd
        for k, column in enumerate(("x", "y", "z", "vx", "vy", "vz")):
            frame[column] = self.state[:, k]
        frame["source"] = list(self.source)
        frame.attrs.update(self.metadata)
        return frame

    @property
    def metadata(self):
        """What the events were located with: the Earth-orientation data of the stations' and the
        pole's tables (``earth_orientation``)."""
        from .frames import earth_orientation_description

        return {"earth_orientation": earth_orientation_description()}

    def __reduce__(self):
        # An event that cannot be pickled (a custom event of a lambda) leaves its rows without a
        # source in the copy, rather than the whole trajectory unpicklable.
        picklable = {}
        for source in self.source:
            if id(source) not in picklable:
                try:
                    pickle.dumps(source)
                except Exception:
                    picklable[id(source)] = False
                else:
                    picklable[id(source)] = True
        sources = [source if picklable[id(source)] else None for source in self.source]
        return _table, ([str(n) for n in self.name], self.direction, self.t, self.state, self._epoch, self._jd0,
                        self.kind, sources, self._span)


def _table(name, direction, t, state, epoch, jd0, kind=None, source=None, span=None):
    return EventTable(name, direction, t, state, epoch, jd0, kind=kind, source=source, span=span)


def checked(events, impact):
    """The events of a propagation as a list, the impact first where ``impact`` asks for it;
    TypeError for anything that is not one."""
    if events is None:
        events = []
    elif isinstance(events, Event):
        events = [events]
    else:
        try:
            events = list(events)
        except TypeError:
            raise TypeError(f"events must be an event or a sequence of them, got {type(events).__name__}") from None
    for event in events:
        if not isinstance(event, Event):
            raise TypeError(f"events must be morvantic.events objects, got {type(event).__name__}")
    if not isinstance(impact, (bool, np.bool_)):
        raise TypeError(f"impact must be True or False, got {type(impact).__name__}")
    if impact and not any(type(e) is Impact for e in events):
        events = [Impact()] + events
    return events


class Prepared:
    """A job's events made ready for the engine: the functions, tracks and pole every run is given,
    the names of each function's crossings and the custom events Python evaluates."""

    def __init__(self, events, impact, job, pole=None):
        events = checked(events, impact)
        self.events, self.impact = events, bool(impact)
        self._job, self.tracks, self._track_of = job, [], {}
        # Seconds from the start to the end: negative for a run back in time, whose tracks cover
        # the seconds before the start (the engine reads them in its reversed time).
        self._span = job.span * getattr(job, "direction", 1.0)
        self.functions, self.names = [], []
        self.pole = _pole(job) if pole is None else pole
        for event in events:
            for kind, direction, value, tracks, rising, falling in event._functions(self):
                self.functions.append((kind, direction, value, tracks[0] if tracks else -1, event))
                self.names.append((event.crossing(rising), event.crossing(falling)))
        self.custom = [e for e in events if isinstance(e, Custom)]
        # Heights asked for by name follow the Earth's axis as Trajectory.geodetic does, polar
        # motion included (some 10 m at the pole, centimetres of height); the impact of every
        # run keeps the pole of date alone, which needs no Earth-orientation data.
        self.pole_track = None
        if any(type(e) is Altitude and e.geodetic for e in events):
            self.pole_track = self._earth_axis()
        if self.pole_track is None and job.span > _ONE_POLE_SPAN and self.pole != (0.0, 0.0, 1.0) and any(
                isinstance(e, Altitude) and e.geodetic for e in events):
            self.pole_track = self._pole_of_date()
        self.records = ffi.new("MorvanticEventFunction[]", max(len(self.functions), 1))
        for record, (kind, direction, value, track, event) in zip(self.records, self.functions):
            record.kind, record.direction, record.value, record.track = kind, direction, value, track
            record.terminal, record.max_count = event.terminal, event.max_count or 0
        self.block = ffi.new("MorvanticEvents *")
        self.block.functions, self.block.count = self.records, len(self.functions)
        self.block.pole = list(self.pole)
        # A block of runs reports how each ended, not what it met on the way: one terminal
        # function of one direction, whose stop it names.
        self.in_blocks = len(self.functions) == 1 and not self.tracks and not self.custom and all(
            e.terminal and (e.max_count or 1) == 1 for e in events) and self.functions[0][1] != 0

    def __bool__(self):
        return bool(self.functions or self.custom)

    # --- the tracks of other bodies, in seconds from the start ---------------------------------

    def _epochs(self, t):
        job = self._job
        start = job.epoch if job.epoch is not None else Epoch(job.start)
        return start + t

    def _nodes(self, step):
        return bodies.run_nodes(self._span, step)

    def _add_track(self, key, t0, step, values):
        if key not in self._track_of:
            self._track_of[key] = len(self.tracks)
            self.tracks.append((float(t0), float(step), np.ascontiguousarray(values, dtype=np.float64)))
        return self._track_of[key]

    def _pole_of_date(self):
        """The CIP at whole TT days over the run, for a run too long for one pole (it precesses
        by some 1e-4 rad a year)."""
        return self._add_track("pole", *bodies.cip_track(bodies.key(self._job.start, self._job.epoch), self._span))

    def _earth_axis(self):
        """The ITRF's z axis in the states' frame at nodes an hour apart (it circles the pole of
        date once a day), or None where the epochs have no UT1 (day counts before 1960)."""
        track = bodies.earth_axis_track(bodies.key(self._job.start, self._job.epoch), float(self._span))
        return None if track is None else self._add_track("axis", *track)

    def sun_track(self):
        # Nodes at whole TT days, shared by every run they cover (TT for TDB: 2 ms, 60 m of the
        # Sun's path).
        tt1, tt2 = _start_tt(self._job)
        first = math.floor(tt1 + tt2 + min(self._span, 0.0) / SECONDS_PER_DAY) - 1.0
        count = int(math.ceil((tt1 - first) + tt2 + max(self._span, 0.0) / SECONDS_PER_DAY)) + 2
        low, high = _DATES
        if not (low <= first and first + count <= high):
            # Its nodes are whole TT Julian days (noons), from a day before the start to two after the end.
            earliest, latest = math.ceil(low) + 1.0, math.floor(high) - 2.0
            names = Epoch(np.array([earliest, latest]), "TT").iso(0)
            raise ValueError(f"eclipse: the Sun's position needs a propagation from {names[0]} to {names[1]} TT "
                             f"at the widest (Julian dates {earliest} to {latest}, its table reaching a day "
                             f"beyond the start and two beyond the end); this one runs from {tt1 + tt2!r} to "
                             f"{tt1 + tt2 + self._span / SECONDS_PER_DAY!r}")
        t0 = ((first - tt1) - tt2) * SECONDS_PER_DAY
        return self._add_track("sun", t0, SECONDS_PER_DAY, _sun(first, count))

    def station_tracks(self, station):
        from .frames import convert

        t = self._nodes(_STATION_NODE_STEP)
        epochs = self._epochs(t)
        zeros = np.zeros((len(t), 3))
        try:
            where = convert(np.hstack((np.broadcast_to(station.position, (len(t), 3)), zeros)), epochs, "GCRF",
                            source="ITRF")
            up = convert(np.hstack((np.broadcast_to(station._axes[2], (len(t), 3)), zeros)), epochs, "GCRF",
                         source="ITRF")
        except ValueError as exc:
            raise ValueError(f"pass: {station!r} needs the Earth's orientation at the propagation's epochs: "
                             f"{exc}") from None
        key = ("station", station.latitude, station.longitude, station.height)
        return (self._add_track(key, t[0], _STATION_NODE_STEP, where.y),
                self._add_track(key + ("up",), t[0], _STATION_NODE_STEP, up.y))

    # --- per run --------------------------------------------------------------------------------

    def attach(self, run):
        """Gives the run its tracks, events and pole; False when it refuses them."""
        for t0, step, values in self.tracks:
            if lib.morvantic_run_add_track(run, len(values), t0, step, ffi.from_buffer("double[]", values)) < 0:
                return False
        for k in range(len(self.functions)):
            if lib.morvantic_run_add_event(run, self.records + k) != 0:
                return False
        if self.functions and lib.morvantic_run_set_pole(run, self.block.pole) != 0:
            return False
        if self.pole_track is not None and lib.morvantic_run_set_pole_track(run, self.pole_track) != 0:
            return False
        return not self.custom or lib.morvantic_run_log_steps(run, 1) == 0

    def found(self, run):
        """The engine's events of ``run``: (names, directions, t, states), or None for none."""
        count = lib.morvantic_run_event_count(run)
        if not count and not self.custom:
            return None
        which, direction = np.zeros(count, dtype=np.intc), np.zeros(count, dtype=np.intc)
        t, jd, y = np.zeros(count), np.zeros(count), np.zeros((count, 6))
        if count:
            lib.morvantic_run_events(run, 0, count, ffi.from_buffer("int[]", which),
                                     ffi.from_buffer("int[]", direction), ffi.from_buffer("double[]", t),
                                     ffi.from_buffer("double[]", jd), ffi.from_buffer("double[]", y))
        names = [self.names[w][0 if d > 0 else 1] for w, d in zip(which.tolist(), direction.tolist())]
        if self.tracks:
            from ._pass_refinement import refine_found

            t, y = refine_found(self, which, t, y)
        return names, direction, t, y

    def block_stop(self):
        """The name and direction of the one event a block's run may stop on."""
        direction = self.functions[0][1]
        return self.names[0][0 if direction > 0 else 1], direction


def prepare(events, impact, job):
    """``Prepared(events, impact, job)``, the same object again for impacts alone at one pole:
    the default of every propagation."""
    if (events is None or (isinstance(events, (list, tuple)) and not events)) and impact is True and \
            job.span <= _ONE_POLE_SPAN:
        return _impact_only(_pole(job), getattr(job, "direction", 1.0))
    return Prepared(events, impact, job)


@functools.lru_cache(maxsize=64)
def _impact_only(pole, direction):
    # What ``Prepared`` reads of a job, for events that need no other body and a pole given.
    return Prepared(None, True, types.SimpleNamespace(epoch=None, start=0.0, span=0.0, direction=direction), pole)


def _start_tt(job):
    return bodies.start_tt(job.start, job.epoch)


_sun, _cips, _cip = bodies.sun, bodies.cips, bodies.cip


def _pole(job):
    """The ellipsoid's pole in the states' frame: the CIP at the middle of a dated run, to the
    nearest sixteenth of a day (its nutation moves it by some 1e-8 rad in that time; a minute
    between the start's scale and TT does not matter)."""
    middle = job.start + 0.5 * job.span * getattr(job, "direction", 1.0) / SECONDS_PER_DAY
    if not _DATES[0] <= middle <= _DATES[1]:
        return (0.0, 0.0, 1.0)
    return _cip(round((middle - 2451545.0) * 16.0) / 16.0 + 2451545.0)


def below_surface(rows, pole):
    """The index of the first state (six numbers) below the ellipsoid about ``pole`` and its height,
    or None."""
    # The ellipsoid lies within the sphere of its equatorial radius: only states inside it are measured.
    if len(rows) > 64:
        positions = np.asarray(rows, dtype=np.float64)[:, :3]
        inside = np.flatnonzero(~(np.einsum("ij,ij->i", positions, positions) >= EARTH_RADIUS ** 2)).tolist()
    else:
        inside = [k for k, row in enumerate(rows)
                  if not row[0] * row[0] + row[1] * row[1] + row[2] * row[2] >= EARTH_RADIUS * EARTH_RADIUS]
    if not inside:
        return None
    measured = heights([rows[k][:3] for k in inside], pole)
    for k, height in zip(inside, measured):
        if not height >= 0.0:
            return k, float(height)
    return None


def refuse_below_surface(prepared, job, rows, indices=None):
    """ValueError for the first of ``rows`` that starts below the surface where ``prepared``
    stops runs at impacts (naming the state by ``indices``, where given, a batch's indices of
    ``rows``)."""
    if not (prepared.impact and job.h0 != 0.0):
        return
    below = below_surface(rows, prepared.pole)
    if below is not None:
        k, height = below
        index = indices[k] if indices is not None else k if len(rows) > 1 else None
        where = f"states[{index}]: the state" if index is not None else "state"
        error = ValueError(f"{where} starts {-height:.6g} m below the Earth's surface (the WGS84 ellipsoid); "
                           f"impact=False propagates it through the Earth")
        if index is not None:
            error.index = index  # as a batch's other errors: the command line names its line
        raise error


def heights(positions, pole):
    """Geodetic heights (m) of positions (n, 3) on the ellipsoid about ``pole``, the engine's."""
    positions = np.ascontiguousarray(positions, dtype=np.float64).reshape(-1, 3)
    out = np.empty(len(positions))
    lib.morvantic_geodetic_heights(len(positions), ffi.from_buffer("double[]", positions),
                                   ffi.new("double[3]", list(pole)), ffi.from_buffer("double[]", out))
    return out
