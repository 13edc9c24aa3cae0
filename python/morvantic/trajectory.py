"""The result of a propagation: an immutable set of numpy arrays with a few views on them."""

import datetime

import numpy as np

from ._checks import real_array, require_finite
from .elements import elements_from_state
from .epochs import Epoch
from . import _backward, _sampling
from .force_model import DEFAULT_MASS, acceleration

__all__ = ["Trajectory", "acceleration"]

_END_SLACK = 1e-12


def _is_epochs(times):
    """Whether ``times`` holds epochs rather than elapsed seconds."""
    if isinstance(times, (Epoch, str, datetime.date, np.datetime64)) or type(times).__module__.startswith(
            "astropy.time"):
        return True
    if isinstance(times, np.ndarray):
        return times.dtype.kind in "MUO" and (times.dtype.kind != "O" or (times.size and _is_epochs(times.flat[0])))
    if isinstance(times, (list, tuple)) and len(times):
        return _is_epochs(times[0])
    return False


def _frozen(array):
    """``array`` over memory that cannot be made writable again: an array that unpickling or
    copying made writable is copied once into bytes, as the library's results are."""
    if not array.flags.writeable:
        return array
    return np.frombuffer(array.tobytes(), dtype=array.dtype).reshape(array.shape)


def _rebuild(cls, t, jd, y, method, steps, step, mass, epoch=None, events=None, stopped_by=None, forces=None,
             stm=None, covariance=None):
    return cls(_frozen(t), _frozen(jd), _frozen(y), method, steps, step, mass, epoch, events=events,
               stopped_by=stopped_by, forces=forces, stm=stm,
               covariance=None if covariance is None else _frozen(covariance))


def dated(trajectory, epoch, linear_jd=True):
    """``trajectory``, fresh from the engine, with its start ``epoch``; unless ``linear_jd``, its
    ``jd`` recomputed from the exact epochs (a UTC span with a leap second)."""
    object.__setattr__(trajectory, "_epoch", epoch)
    if trajectory._events is not None:
        object.__setattr__(trajectory, "_events", trajectory._events.dated(epoch))
    if not linear_jd:
        object.__setattr__(trajectory, "jd", _frozen(np.array((epoch + trajectory.t).jd, dtype=np.float64)))
    return trajectory


class Trajectory:
    """Points of one propagation, from ``start`` to ``end``.

    ``t`` is the elapsed time in seconds since the start (the precise time axis), ``jd`` the
    epoch in days of each point (a Julian date in one double, in the start's scale), ``y`` the
    states (n, 6) in m and m/s in the propagation frame, taken as GCRF (``morvantic.frames``).
    All three are read-only. ``epoch`` is the exact start (``morvantic.Epoch``; for a
    trajectory started from a plain number, that number as a TT Julian date), ``epochs`` the
    exact epoch of each point (``epoch + t``) and ``utc`` those in UTC as numpy.datetime64[ns].
    ``in_frame`` gives the states in GCRF, EME2000 or ITRF, ``geodetic`` latitude, longitude and
    height above the WGS84 ellipsoid. ``steps`` is the number of integration steps and ``step`` the step the
    integrator used: the fixed step, or the first step of an adaptive method; ``mass`` the
    spacecraft's mass (kg), with which the force model's accelerations are evaluated. A
    trajectory pickles and copies (process pools, Dask), its arrays read-only in the copy too.
    ``events`` is the table of the events the propagation met (``morvantic.events``), and
    ``stopped_by`` the name of the terminal event that ended it ("impact", ...) or None when it
    reached its end. ``forces`` is the force model it was propagated under (a
    ``morvantic.forces.Bound``: the model on the run's dates; None for the library's own), which
    ``sample`` and ``metadata`` use. ``covariance`` is the (n, 6, 6) covariance of every point in
    GCRF (m^2, m^2/s, m^2/s^2; ``morvantic.covariance``), or None where the run was given none;
    ``in_frame`` turns it with the states and ``sigma`` gives its 1-sigma uncertainties.

    With ``propagate(..., stm=True)``, ``stm`` is the state-transition matrix Phi(t_i, t_0) of
    every point, (n, 6, 6) (GCRF, m and m/s: d y(t_i) / d y(t_0)), ``stm_parameters`` its
    columns d y(t_i) / d p for ``stm_parameters=`` (n, 6, p), and ``sample_stm`` Phi between
    the points; all None without it.

    >>> from morvantic import propagate
    >>> trajectory = propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], 0.0, 0.1, method="verlet", step=30.0)
    >>> trajectory
    Trajectory(method='verlet', points=289, steps=288, span=8640 s, epochs 0.0 to 0.1 days)
    >>> trajectory.sample([0.0, 45.0]).shape
    (2, 6)
    """

    __slots__ = ("t", "jd", "y", "method", "steps", "step", "mass", "_epoch", "_events", "stopped_by", "forces",
                 "_stm", "covariance")

    def __init__(self, t, jd, y, method, steps, step, mass=DEFAULT_MASS, epoch=None, *, events=None,
                 stopped_by=None, forces=None, stm=None, covariance=None):
        if covariance is not None and covariance.shape != (len(t), 6, 6):
            raise ValueError(f"covariance must have shape ({len(t)}, 6, 6), got {covariance.shape}")
        for array in (t, jd, y) if covariance is None else (t, jd, y, covariance):
            if array.flags.writeable:
                array.flags.writeable = False
        if epoch is not None and not (isinstance(epoch, Epoch) and epoch.shape == ()):
            raise TypeError(f"epoch must be one morvantic.Epoch or None, got {type(epoch).__name__}")
        if stopped_by is not None:
            stopped_by = str(stopped_by)  # the name alone; the table holds its event
        if events is not None and events._span is None and len(t):
            events._span = float(t[-1])  # the table is the run's own: its span, for passes cut by the ends
        for name, value in (("t", t), ("jd", jd), ("y", y), ("method", method), ("steps", steps), ("step", step),
                            ("mass", mass), ("_epoch", epoch), ("_events", events), ("stopped_by", stopped_by),
                            ("forces", forces), ("_stm", stm), ("covariance", covariance)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError(f"Trajectory is immutable; cannot set {name!r}")

    def __delattr__(self, name):
        raise AttributeError(f"Trajectory is immutable; cannot delete {name!r}")

    def __reduce__(self):
        # Pickling and copying rebuild the trajectory through __init__ (a process pool's or
        # Dask's copy, copy.copy, copy.deepcopy); its arrays are read-only there too.
        return _rebuild, (type(self), self.t, self.jd, self.y, self.method, self.steps, self.step, self.mass,
                          self._epoch, self._events, self.stopped_by, self.forces, self._stm, self.covariance)

    @property
    def events(self):
        """The events met, in time order: a ``morvantic.events.EventTable`` (empty when none)."""
        if self._events is None:
            from .events import EventTable

            return EventTable.empty(self._epoch, float(self.jd[0]), span=float(self.t[-1]))
        return self._events

    def passes(self, station=None, min_elevation=0.0):
        """The passes over the stations of the run's ``StationPass`` events, or over ``station``
        alone (a ``GroundStation``, its name or its ``StationPass``), as intervals: a
        ``morvantic.passes.PassTable`` of one row per pass (rise, culmination and set epochs,
        maximum elevation, azimuths, duration, and whether the pass was in progress at the
        start or unfinished at the end, where it is cut). A station the run did not look for is
        searched on the trajectory's dense output (``sample``), above ``min_elevation`` degrees."""
        from .passes import passes_of

        return passes_of(self.events, station, self, min_elevation)

    @property
    def epoch(self):
        """The start as an ``Epoch``: the one the propagation was given, or ``jd[0]`` in TT."""
        return self._epoch if self._epoch is not None else Epoch(float(self.jd[0]))

    @property
    def epochs(self):
        """The exact epoch of every point, ``epoch + t``, an array ``Epoch`` in the start's scale."""
        return self.epoch + self.t

    @property
    def utc(self):
        """The epoch of every point in UTC, numpy.datetime64[ns] (ValueError for epochs before 1960)."""
        return self.epochs.datetime64

    @property
    def position(self):
        """Positions (n, 3) in metres, a view of ``y``."""
        return self.y[:, :3]

    @property
    def velocity(self):
        """Velocities (n, 3) in m/s, a view of ``y``."""
        return self.y[:, 3:]

    @property
    def start(self):
        return float(self.jd[0])

    @property
    def end(self):
        return float(self.jd[-1])

    def __len__(self):
        return len(self.t)

    def __repr__(self):
        if self._epoch is None:
            epochs = f"epochs {self.start!r} to {self.end!r} days"
        else:
            try:
                end = self._epoch + float(self.t[-1])
                epochs = f"epochs {self._epoch.iso(3)} to {end.iso(3)} {self._epoch.scale}"
            except ValueError:
                epochs = f"epochs {self.start!r} to {self.end!r} days {self._epoch.scale}"
        stopped = f", stopped by {self.stopped_by}" if self.stopped_by is not None else ""
        return (f"Trajectory(method={self.method!r}, points={len(self)}, steps={self.steps}, "
                f"span={float(self.t[-1]):.10g} s, {epochs}{stopped})")

    def elements(self, *, degrees=False):
        """Classical elements (n, 6) of every point; see ``morvantic.elements_from_state``."""
        return elements_from_state(self.y, degrees=degrees)

    def elapsed(self, times, name="times"):
        """``times`` as seconds since the start: numbers are elapsed seconds already, and epochs
        (an Epoch, ISO 8601 strings, datetimes, numpy.datetime64, an astropy Time, or a list of
        them) are counted from ``epoch`` in its scale."""
        if not _is_epochs(times):
            return times
        epochs = times if isinstance(times, Epoch) else Epoch(times, name=name)
        return np.asarray(epochs.seconds_since(self.epoch, name), dtype=np.float64)

    def sample(self, times):
        """States at the given elapsed seconds (or epochs: see ``elapsed``), which must lie within
        [t[0], t[-1]] (or past t[-1] by a relative 1e-12, as far as the time axis may fall short
        of the nominal span).

        Each state comes from the engine's dense output: the degree-9 Hermite polynomial
        matching the positions and their first four time derivatives (velocity, acceleration,
        jerk, snap of the force field) at the two stored points around it; the velocity is that
        polynomial's derivative. It is the polynomial ``propagate(..., every=...)`` samples with,
        so both give the same states. A scalar gives shape (6,), an array of shape S gives
        S + (6,). Times equal to a stored point give that point's state.
        """
        times = self._within(times)
        if self.t[-1] < self.t[0]:
            return _backward.sample(self.t, self.y, times, self._model())
        return _sampling.sample(self.t, self.y, times, self._model())

    def _within(self, times):
        """``times`` as elapsed seconds, checked to lie within the span."""
        times = real_array("times", self.elapsed(times))
        require_finite("times", times, "finite elapsed seconds")
        t = self.t
        # The time axis sums the steps, so its end may fall a few ulp short of the nominal span.
        last = t[-1] + _END_SLACK * t[-1]
        low, high = (t[0], last) if t[-1] >= t[0] else (last, t[0])
        if times.size and not ((times >= low).all() and (times <= high).all()):
            raise ValueError(f"times must lie within the trajectory's span [{float(t[0])!r}, {float(t[-1])!r}] s")
        return times

    @property
    def stm(self):
        """Phi(t_i, t_0) (n, 6, 6) of every point, or None for a run without ``stm=True``."""
        return None if self._stm is None else self._stm.stm

    @property
    def stm_parameters(self):
        """d y(t_i) / d p (n, 6, p) for the run's ``stm_parameters``, or None."""
        return None if self._stm is None else self._stm.parameters

    def sample_stm(self, times, *, parameters=False):
        """Phi(t, t_0) at the given elapsed seconds (or epochs), within the span as for
        ``sample``: shape S + (6, 6), or S + (6, 6 + p) with the parameters' columns where
        ``parameters``. Each comes from a step of the variational equations from the run's step
        at or before it (its samples with ``every=`` too), so it is the matrix a run sampled
        there gives; a time on a step's end gives that step's matrix."""
        if self._stm is None:
            raise ValueError("this trajectory has no state-transition matrix: propagate it with stm=True")
        times = self._within(times)
        phi = self._stm.record.sample(times.reshape(-1))
        if not parameters:
            phi = phi[:, :, :6]
        return phi.reshape(np.shape(times) + phi.shape[1:])

    def _model(self):
        from ._engine import ffi

        return ffi.NULL if self.forces is None else self.forces.handle

    @property
    def metadata(self):
        """What the trajectory was propagated with, as plain data: the method and the force
        model (its terms, and the Earth's axis they act about)."""
        from .methods import METHODS

        info = {"method": self.method}
        if self.method in METHODS and not METHODS[self.method].integrator:
            info.update({"forces": [], "forces_text": f"{self.method}'s own (an analytical theory)"})
        elif self.forces is None:
            info.update({"forces": [{"term": "point_mass"}, {"term": "j2", "pole": "z"}],
                         "forces_text": "point_mass, j2(pole='z')"})
        else:
            info.update(self.forces.describe())
        return info

    def _states(self, times):
        """(elapsed seconds, states) at ``times``, or at the points where it is None."""
        if times is None:
            return self.t, self.y
        times = real_array("times", self.elapsed(times))
        return times, self.sample(times)

    def in_frame(self, frame, times=None, *, earth_orientation="auto", reference=None):
        """The states in ``frame`` ("GCRF", "EME2000", "ITRF", "TEME" or "RTN"; see
        ``morvantic.frames``) at the points, or sampled at ``times`` (elapsed seconds, or epochs): a
        ``morvantic.frames.FrameStates`` with ``position``, ``velocity``, ``epochs`` and
        ``metadata``, which says which Earth-orientation data an Earth-fixed frame used
        (``earth_orientation``: "auto", "iers" or "zero"). "RTN" gives the states relative to
        ``reference``, another trajectory sampled at the same epochs (which its span must cover),
        in its radial, along-track and normal axes.

        A trajectory with a ``covariance`` gives it turned into ``frame`` too, as the result's
        ``covariance`` (``morvantic.covariance``); its "RTN" is the trajectory's own axes unless
        ``reference`` is given (the states relative to themselves are then zero)."""
        from .frames import RELATIVE, convert, frame_name

        asked = times
        times, states = self._states(times)
        epochs = self.epoch + times
        if reference is not None:
            if not isinstance(reference, Trajectory):
                raise TypeError(f"reference must be a Trajectory, got {type(reference).__name__}")
            reference = reference.sample(np.asarray(epochs.seconds_since(reference.epoch, "epochs"), dtype=float))
        elif self.covariance is not None and frame_name(frame) in RELATIVE:
            reference = states
        converted = convert(states, epochs, frame, earth_orientation=earth_orientation, reference=reference)
        if self.covariance is not None:
            from . import covariance

            turned = covariance.in_frame(covariance.sampled(self, asked), np.atleast_2d(states),
                                         epochs if epochs.shape else epochs + np.zeros(1), converted.frame,
                                         earth_orientation=earth_orientation,
                                         reference=None if reference is None else np.atleast_2d(reference))
            converted.covariance = _frozen(turned.reshape(np.shape(states)[:-1] + (6, 6)))
        return converted

    def sigma(self, frame="RTN", times=None, *, earth_orientation="auto", reference=None):
        """The 1-sigma uncertainties of the covariance at the points, or at ``times``, along the
        axes of ``frame`` (default "RTN": radial, along-track and cross-track of the trajectory
        itself, or of ``reference``): a ``morvantic.covariance.Sigma`` of ``t``, ``position``
        (m) and ``velocity`` (m/s). ValueError for a trajectory without a covariance."""
        from . import covariance

        if self.covariance is None:
            raise ValueError("this trajectory has no covariance: propagate(..., covariance=P0) gives one")
        turned = self.in_frame(frame, times, earth_orientation=earth_orientation, reference=reference)
        return covariance.sigma(turned.covariance, self._states(times)[0], turned.frame)

    def geodetic(self, times=None, *, earth_orientation="auto"):
        """Latitude and longitude (degrees) and height above the WGS84 ellipsoid (m) of the
        points, or at ``times`` (elapsed seconds, or epochs): a ``morvantic.frames.Geodetic``."""
        return self.in_frame("ITRF", times, earth_orientation=earth_orientation).geodetic()

    def write(self, path, format=None, *, every=0.0, frame="GCRF", time_system=None, object_name="SATELLITE",
              object_id="UNKNOWN", comment=None, covariance_frame=None):
        """Write the trajectory to ``path`` (a file name or a stream) in a format of
        ``morvantic.formats.FORMATS`` (default: the one of the file's extension), as the command
        line writes it: states in ``frame``, an OEM's and a Parquet file's epochs in
        ``time_system`` (default: the start's scale, in which CSV and JSON give their Julian
        dates), every ``every`` seconds (0: the trajectory's own points); ``object_name``,
        ``object_id`` and ``comment`` go where the format has room for them. Returns the number
        of points written. ``to_csv``, ``to_oem``, ``to_json`` and ``to_parquet`` name the format.
        A trajectory's covariance goes into OEM, JSON and Parquet files, in ``covariance_frame``
        (default: ``frame``; "RTN": the trajectory's own axes)."""
        from .formats import write_trajectory

        return write_trajectory(self, path, format, every=every, frame=frame, time_system=time_system,
                                object_name=object_name, object_id=object_id, comment=comment,
                                covariance_frame=covariance_frame)

    def to_csv(self, path, **options):
        return self.write(path, "csv", **options)

    def to_oem(self, path, **options):
        """A CCSDS OEM: ``to_oem(path, object_name=..., object_id=..., frame=..., every=...)``."""
        return self.write(path, "oem", **options)

    def to_json(self, path, **options):
        return self.write(path, "json", **options)

    def to_parquet(self, path, **options):
        return self.write(path, "parquet", **options)

    def to_dataframe(self):
        """A pandas DataFrame with columns t, jd, utc (datetime64[ns]; left out for epochs UTC
        does not reach, before 1960), x, y, z, vx, vy, vz, and for a trajectory with a covariance
        its upper triangle cov_00 ... cov_55 in GCRF (needs pandas)."""
        try:
            import pandas
        except ImportError:
            message = "Trajectory.to_dataframe needs the optional dependency pandas (pip install pandas)"
            raise ImportError(message) from None
        columns = {"t": self.t, "jd": self.jd}
        try:
            columns["utc"] = self.utc
        except ValueError:
            pass
        columns.update(zip(("x", "y", "z", "vx", "vy", "vz"), self.y.T))
        if self.covariance is not None:
            from .covariance import COVARIANCE_COLUMNS, upper

            columns.update(zip(COVARIANCE_COLUMNS, upper(self.covariance).T))
        return pandas.DataFrame(columns)


# Each slot's own setter, for the engine's results: setting the slots straight costs half of
# __init__, whose checks such a result passes by construction.
_SETTERS = tuple(Trajectory.__dict__[name].__set__ for name in Trajectory.__slots__)
(_set_t, _set_jd, _set_y, _set_method, _set_steps, _set_step, _set_mass, _set_epoch, _set_events, _set_stopped_by,
 _set_forces, _set_stm, _set_covariance) = _SETTERS
_new = object.__new__


def from_engine(t, jd, y, method, steps, step, mass, epoch, forces):
    """The Trajectory ``Trajectory(t, jd, y, method, steps, step, mass, epoch, forces=forces)``
    makes, for a run that met no event: ``t``, ``jd`` and ``y`` read-only arrays over memory no
    one can make writeable (bytes, or a read-only view), ``epoch`` None or one Epoch."""
    trajectory = _new(Trajectory)
    _set_t(trajectory, t)
    _set_jd(trajectory, jd)
    _set_y(trajectory, y)
    _set_method(trajectory, method)
    _set_steps(trajectory, steps)
    _set_step(trajectory, step)
    _set_mass(trajectory, mass)
    _set_epoch(trajectory, epoch)
    _set_events(trajectory, None)
    _set_stopped_by(trajectory, None)
    _set_forces(trajectory, forces)
    _set_stm(trajectory, None)
    _set_covariance(trajectory, None)
    return trajectory
