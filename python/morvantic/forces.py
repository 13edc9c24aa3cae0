"""The force registry: every force term the engine can sum, in the compiled library's order, and
force models made of them.

The library lists its terms (``include/morvantic/forces.h``); a row here adds what people and
files need: the term's class, with its parameters and their checks, and a one-line description.
A C term without a row, or a row without a C term, stops the import. Adding a term is its header
in ``model/``, one line in the library's list, one row below and one row in the term tests.

>>> from morvantic.forces import ForceModel, PointMass, J2, J3
>>> ForceModel([J3(), PointMass(), J2()]).names
('point_mass', 'j2', 'j3')
>>> ForceModel([PointMass(), J2(pole="z")]).is_library_model
True

A model is summed in the list's order whatever order its terms were given in. Zonal terms act
about ``pole="earth"``, the Earth's axis of date (the ITRF's z axis in GCRF, polar motion
included; the CIP day by day beyond 400 days), or ``pole="z"``, the z axis of the states. A run
without real dates (a day count outside 1800 to 2200) takes the z axis for "earth".
"""

import functools
import math
import threading
from dataclasses import dataclass, field, replace
from typing import ClassVar

import numpy as np

from . import bodies
from ._engine import ffi, lib
from .atmosphere import density  # the atmosphere's densities alone, for users who want them
from .constants import EARTH_J2
from .epochs import Epoch

__all__ = ["Drag", "FORCES", "ForceModel", "Gravity", "J2", "J3", "J4", "J5", "J6", "LIBRARY_MODEL", "PRESETS", "PointMass", "SolarPressure", "Term", "ThirdBody",
           "density", "describe_forces", "model_of", "parse"]

_POLES = ("earth", "z")


@dataclass(frozen=True)
class Term:
    """A force term; subclasses are the rows of the registry."""

    name: ClassVar[str] = ""
    description: ClassVar[str] = ""

    @property
    def kind(self):
        return _KIND[self.name]

    @property
    def depends(self):
        """What the term reads besides the position: a tuple of "time", "velocity"."""
        flags = lib.morvantic_force_term_depends(self.kind)
        return tuple(n for n, f in (("time", lib.MORVANTIC_DEPENDS_TIME), ("velocity", lib.MORVANTIC_DEPENDS_VELOCITY))
                     if flags & f and (n != "time" or self._moves()))

    def _moves(self):
        return False

    def parameters(self):
        return {}

    def describe(self):
        """The term as plain data, for metadata (JSON, Parquet, OEM comments)."""
        return {"term": self.name, **self.parameters()}

    def _record(self, tracks):
        """(kind, track, value[4], field) for the engine; ``tracks`` the indices of the model's tracks
        by what they hold ("axis", "rotation"), the rotation's angle and rate under "angle"."""
        return self.kind, -1, (0.0, 0.0, 0.0, 0.0), None

    def __str__(self):
        parameters = ", ".join(f"{k}={v!r}" for k, v in self.parameters().items())
        return f"{self.name}({parameters})" if parameters else self.name


@dataclass(frozen=True)
class PointMass(Term):
    """The Earth's central attraction, -mu r / r^3 (mu = EARTH_MU)."""

    name: ClassVar[str] = "point_mass"
    description: ClassVar[str] = "the Earth's central attraction, -mu r / r^3"


def _real(term, name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        raise TypeError(f"{term}: {name} must be a real number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{term}: {name} must be finite, got {value!r}")
    return value


@dataclass(frozen=True)
class _Zonal(Term):
    coefficient: float = 0.0
    pole: str = "earth"
    degree: ClassVar[int] = 0

    def __post_init__(self):
        object.__setattr__(self, "coefficient", _real(self.name, "coefficient", self.coefficient))
        if not isinstance(self.pole, str) or self.pole not in _POLES:
            raise ValueError(f"{self.name}: pole must be one of {', '.join(map(repr, _POLES))}, got {self.pole!r}")

    def _moves(self):
        return self.pole == "earth"

    def parameters(self):
        return {"coefficient": self.coefficient, "pole": self.pole}

    def _record(self, tracks):
        if self.pole == "earth" and "axis" in tracks:
            return self.kind, tracks["axis"], (self.coefficient, 0.0, 0.0, 0.0), None
        return self.kind, -1, (self.coefficient, 0.0, 0.0, 1.0), None


def _zonal(degree, default, text):
    def __init__(self, pole="earth", coefficient=default):
        object.__setattr__(self, "coefficient", coefficient)
        object.__setattr__(self, "pole", pole)
        self.__post_init__()

    cls = type(f"J{degree}", (_Zonal,), {"__init__": __init__, "name": f"j{degree}", "degree": degree,
                                         "description": text, "__doc__": f"The zonal harmonic J{degree}: {text}."})
    cls.__module__ = __name__
    return dataclass(frozen=True, init=False)(cls)


# The zonal coefficients beyond J2 are EGM96's unnormalised ones (Lemoine et al. 1998), as the
# library's model/zonal.h holds them; J2 is the library's EARTH_J2.
J2 = _zonal(2, EARTH_J2, "the Earth's oblateness, J2 = 1.08263e-3 (the library's)")
J3 = _zonal(3, -2.5326564853322355e-06, "the pear-shaped zonal, EGM96's J3")
J4 = _zonal(4, -1.6196215913670000e-06, "EGM96's J4")
J5 = _zonal(5, -2.2729608286869828e-07, "EGM96's J5")
J6 = _zonal(6, 5.4068123910708490e-07, "EGM96's J6")

@dataclass(frozen=True, init=False)
class Gravity(Term):
    """The Earth's gravity field as a spherical-harmonic series (``morvantic.gravity.Gravity``):
    ``model`` ("EGM96", shipped to degree and order 120) or ``path``, an ICGEM .gfc file, to
    ``degree`` and ``order``. It acts in the Earth-fixed frame (the ITRF, turned by the IERS
    table's Earth orientation at the run's dates) and includes the point mass and the zonals,
    with its own mu and R: a model with Gravity leaves out PointMass and the zonals it holds."""

    model: str = "EGM96"
    degree: int = 20
    order: int = 20
    path: object = None
    name: ClassVar[str] = "gravity"
    description: ClassVar[str] = ("a spherical-harmonic field in the Earth-fixed frame, point mass included "
                                  "(model=EGM96 to 120x120, or path= a .gfc file; degree, order)")

    def __init__(self, model="EGM96", degree=20, order=None, path=None):
        from .gravity import Gravity as Field

        field = Field(model, degree, order, path)
        for key, value in (("model", field.model.name), ("degree", field.degree), ("order", field.order),
                           ("path", None if path is None else str(path)), ("_field", field)):
            object.__setattr__(self, key, value)

    def __reduce__(self):
        return _gravity, (self._field,)

    def _moves(self):
        return True

    def parameters(self):
        info = self._field.describe()
        return {"model": self.model, "degree": self.degree, "order": self.order,
                "tide_system": info["tide_system"], "mu": info["mu"], "radius": info["radius"],
                **({"path": self.path} if self.path else {})}

    def _record(self, tracks):
        angle, omega = tracks["angle"]
        return self.kind, tracks["rotation"], (angle, omega, 0.0, 0.0), self._field.field


def _gravity(field):
    term = Gravity.__new__(Gravity)
    for key, value in (("model", field.model.name), ("degree", field.degree), ("order", field.order),
                       ("path", None), ("_field", field)):
        object.__setattr__(term, key, value)
    return term


@dataclass(frozen=True, init=False)
class ThirdBody(Term):
    """The point-mass pull of the Sun, the Moon or a planet (``morvantic.body_forces.ThirdBody``):
    ``body`` one of ``morvantic.ephemerides.BODIES``, its positions from ``ephemeris`` ("erfa", the
    default, or "de440", "de421", a JPL file's path), in Battin's form that keeps every digit near
    the Earth."""

    body: str = "sun"
    ephemeris: str = "erfa"
    description: ClassVar[str] = "the Sun's or the Moon's pull, less its pull on the Earth (Battin's form)"

    def __init__(self, body="sun", ephemeris="erfa"):
        from .body_forces import ThirdBody as Description

        described = Description(body, ephemeris)
        if described.body not in _KIND:
            raise ValueError(f"third body: the engine takes {', '.join(_BODIES)}, got {body!r}")
        for key, value in (("body", described.body), ("ephemeris", described.ephemeris), ("_described", described)):
            object.__setattr__(self, key, value)

    @property
    def name(self):
        return self.body

    def __reduce__(self):
        return ThirdBody, (self.body, self.ephemeris)

    def _moves(self):
        return True

    def parameters(self):
        return self._described.parameters()

    def _track(self, bound):
        track = self._described.track(Epoch(bound.key[:2], bound.key[2]), bound.span)
        return track.t0, track.step, track.nodes

    def _record(self, tracks):
        return self.kind, tracks[self.body], (self._described.gm,) + (0.0,) * 8, None


@dataclass(frozen=True, init=False)
class SolarPressure(Term):
    """Solar radiation pressure on a cannonball (``morvantic.body_forces.SolarPressure``):
    ``shadow`` "conical" (the default, with the penumbra), "cylindrical" or None, the Sun from
    ``ephemeris``; C_R and the area facing the Sun from the propagation's Spacecraft
    (``reflectivity``, ``srp_area``). Taylor cannot take it: the shadow's edges are branches."""

    shadow: object = "conical"
    ephemeris: str = "erfa"
    name: ClassVar[str] = "solar_pressure"
    description: ClassVar[str] = "solar radiation pressure on a cannonball, P (AU/d)^2 C_R (A/m) nu, with the shadow"

    def __init__(self, shadow="conical", ephemeris="erfa"):
        from .body_forces import SolarPressure as Description

        described = Description(shadow, ephemeris)
        for key, value in (("shadow", described.shadow), ("ephemeris", described.ephemeris),
                           ("_described", described)):
            object.__setattr__(self, key, value)

    def __reduce__(self):
        return SolarPressure, (self.shadow, self.ephemeris)

    def _moves(self):
        return True

    def parameters(self):
        return self._described.parameters()

    def _record(self, tracks):
        mass, _, _, reflectivity, srp_area = tracks["craft"]
        return self.kind, tracks["sun"], (reflectivity * srp_area / mass, float(self._described.shadow_number)) + (
            0.0,) * 7, None


@dataclass(frozen=True, init=False)
class Drag(Term):
    """Atmospheric drag on a cannonball (``morvantic.drag.Drag``): ``model`` "exponential",
    "harris-priester" or "nrlmsise00" (the default), C_D, area and mass from the propagation's
    Spacecraft unless given (or ``ballistic_coefficient``, or a TLE's ``bstar``), space weather
    (``f107``, ``f107a``, ``ap`` constants, default 150, 150, 4), the air turning with the Earth.
    It reads the velocity, so the symplectic methods refuse it; Taylor refuses it too (the
    atmospheres' bands and tables are branches)."""

    model: str = "nrlmsise00"
    options: tuple = ()
    name: ClassVar[str] = "drag"
    description: ClassVar[str] = ("atmospheric drag, -1/2 rho (C_D A / m) |v_rel| v_rel, the air turning with the Earth "
                                  "(model=exponential, harris-priester or nrlmsise00)")

    def __init__(self, model="nrlmsise00", **options):
        from .drag import Drag as Description

        described = Description(model, **options)
        for key, value in (("model", described.model), ("options", tuple(sorted(options.items()))),
                           ("_described", described)):
            object.__setattr__(self, key, value)

    def __reduce__(self):
        return _drag, (self.model, self.options)

    def _moves(self):
        return True

    def parameters(self):
        return {k: v for k, v in self._described.describe().items() if k != "force"}

    def _record(self, tracks):
        from . import space_weather
        from .atmosphere import ATMOSPHERES

        mass, area, cd, _, _ = tracks["craft"]
        craft = _Craft(mass, area, cd)
        ballistic = self._described.ballistic(craft)
        angle, omega = tracks["angle"]
        values = [ballistic, float(ATMOSPHERES[self.model].index), angle, omega, 0.0, 0.0, 0.0, 0.0, 0.0]
        if self.model == "harris-priester":
            values[4] = self._described.exponent(tracks.get("inclination"))
        if self.model == "nrlmsise00":
            start = tracks["start_epoch"]
            # The space weather of the run's start, held over the run.
            weather = np.asarray(self._described.space_weather.weather(start)).reshape(-1, 10)
            values[4:7] = [float(weather[0, k]) for k in range(3)]
            day, seconds = np.asarray(space_weather.day_and_seconds(start)).reshape(-1, 2)[0]
            values[7], values[8] = float(day), float(seconds)
        record = (self.kind, tracks["rotation"], tuple(values), None)
        return record


@dataclass(frozen=True)
class _Craft:
    mass: float
    aerodynamic_area: float
    drag_coefficient: float


def _drag(model, options):
    return Drag(model, **dict(options))


_BODIES = ("sun", "moon", "mercury", "venus", "mars", "jupiter", "saturn", "uranus", "neptune")
_ROWS = (PointMass, J2, J3, J4, J5, J6, Gravity, *((body, ThirdBody) for body in _BODIES), SolarPressure, Drag)


def _registry():
    names = [ffi.string(lib.morvantic_force_term_name(k)).decode() for k in range(lib.morvantic_force_term_count())]
    rows = [row if isinstance(row, tuple) else (row.name, row) for row in _ROWS]
    if names != [name for name, _ in rows]:
        raise ImportError(f"the force registry does not match the library's list of terms: the library has {names}, "
                          f"the registry {[name for name, _ in rows]}")
    return dict(rows), {name: k for k, name in enumerate(names)}


FORCES, _KIND = _registry()


@dataclass(frozen=True)
class ForceModel:
    """Force terms summed in the registry's order. Equal models compare equal and pickle."""

    terms: tuple = field(default=())

    def __init__(self, terms=()):
        if isinstance(terms, ForceModel):
            terms = terms.terms
        if isinstance(terms, Term):
            terms = (terms,)
        try:
            terms = tuple(terms)
        except TypeError:
            raise TypeError(f"forces must be a ForceModel or a sequence of force terms, got "
                            f"{type(terms).__name__}") from None
        seen = set()
        for term in terms:
            if not isinstance(term, Term) or type(term) not in FORCES.values():
                raise TypeError(f"forces must hold force terms of morvantic.forces ({', '.join(FORCES)}), got "
                                f"{type(term).__name__}")
            if term.name in seen:
                raise ValueError(f"forces: the term {term.name!r} is listed twice")
            seen.add(term.name)
        if not terms:
            raise ValueError("forces: a model needs at least one term")
        fields = [term for term in terms if isinstance(term, Gravity)]
        for field in fields:
            for term in terms:
                if isinstance(term, PointMass) or (isinstance(term, _Zonal) and term.degree <= field.degree):
                    raise ValueError(f"forces: the term {term.name!r} is in the gravity field {field.model} "
                                     f"{field.degree}x{field.order} already (its point mass and zonals); leave it out")
        object.__setattr__(self, "terms", tuple(sorted(terms, key=lambda term: term.kind)))

    def __reduce__(self):
        return ForceModel, (self.terms,)

    @property
    def names(self):
        return tuple(term.name for term in self.terms)

    @property
    def depends(self):
        return tuple(sorted({d for term in self.terms for d in term.depends}))

    @property
    def is_library_model(self):
        """True for the library's own force model: the point mass and J2 about the z axis."""
        return self == LIBRARY_MODEL

    def on_dates(self, start, span):
        """The model a run from the Julian date ``start`` over ``span`` seconds uses: without real
        dates, the z axis for "earth"."""
        if bodies.dated(start, span):
            return self
        return ForceModel(replace(t, pole="z") if isinstance(t, _Zonal) else t for t in self.terms)

    def describe(self):
        """The model as plain data: its terms and what each reads."""
        return {"forces": [term.describe() for term in self.terms],
                "forces_text": ", ".join(map(str, self.terms))}

    def __str__(self):
        return ", ".join(map(str, self.terms))


LIBRARY_MODEL = ForceModel([PointMass(), J2(pole="z")])
DEFAULT_MODEL = ForceModel([PointMass(), J2()])


def _presets():
    """Models for common work, by the regime they serve: the field's degree from the orbit's height
    (the terms beyond it move a LEO day by less than a decimetre, a GEO day by millimetres)."""
    return {
        # Precise LEO work: the field to 70x70, the air, the Sun and the Moon, sunlight.
        "leo-precise": lambda: ForceModel([Gravity("EGM96", 70, 70), ThirdBody("sun"), ThirdBody("moon"),
                                           SolarPressure(), Drag("nrlmsise00")]),
        # Everyday LEO work (conjunction screening, passes): 20x20, the air, the Sun and the Moon.
        "leo": lambda: ForceModel([Gravity("EGM96", 20, 20), ThirdBody("sun"), ThirdBody("moon"),
                                   Drag("nrlmsise00")]),
        # MEO (GNSS) and GEO: the bodies and sunlight matter more than any harmonic beyond 12x12.
        "geo": lambda: ForceModel([Gravity("EGM96", 12, 12), ThirdBody("sun"), ThirdBody("moon"), SolarPressure()]),
    }


PRESETS = ("leo-precise", "leo", "geo")


def model_of(forces):
    """The ForceModel of ``forces``: None (the default, point mass and J2 about the Earth's axis),
    a ForceModel, a sequence of terms, the name of a preset (``PRESETS``: "leo-precise", "leo",
    "geo") or a string for ``parse``."""
    if forces is None:
        return DEFAULT_MODEL
    if isinstance(forces, str):
        preset = _presets().get(forces.strip().lower())
        return preset() if preset is not None else parse(forces)
    return ForceModel(forces)


def parse(text):
    """A model from text: terms separated by commas, each a name with parameters after colons,
    for instance ``point_mass,j2:pole=z,j3``."""
    terms = []
    for item in (part.strip() for part in text.split(",")):
        if not item:
            continue
        name, *options = (piece.strip() for piece in item.split(":"))
        row = FORCES.get(name.lower())
        if row is None:
            raise ValueError(f"unknown force term {name!r}; the terms are {', '.join(FORCES)}")
        parameters = {}
        for option in options:
            key, sep, value = option.partition("=")
            if not sep:
                raise ValueError(f"{name}: a parameter is key=value, got {option!r}")
            key = key.strip()
            if key == "coefficient":
                try:
                    parameters[key] = float(value)
                except ValueError:
                    raise ValueError(f"{name}: coefficient must be a number, got {value!r}") from None
            elif key == "pole":
                parameters[key] = value.strip()
            else:
                raise ValueError(f"{name}: unknown parameter {key!r}")
        if parameters and row is PointMass:
            raise ValueError(f"{name} takes no parameters")
        terms.append(row(**parameters))
    return ForceModel(terms)


def describe_forces():
    """One line per term of the registry: its name and description."""
    return "\n".join(f"{name:<15} {row.description}" for name, row in FORCES.items())


# --- the engine's model ------------------------------------------------------------------------

@dataclass(frozen=True)
class Bound:
    """A model on the dates of a run: ``start`` (a Julian date in the start's scale), ``key``
    (the start as ``bodies.key`` gives it) and ``span`` (s) fix its tracks. ``handle`` is the
    engine's model (ffi.NULL for the library's own), made once; for a negative ``span`` (a run
    back in time) it is the model read in reversed time, s = -t, as the engine's backward runs
    and their dense output read it."""

    model: ForceModel
    start: float
    key: tuple
    span: float
    craft: tuple = (1000.0, 0.0, 0.0, 1.0, 0.0)  # mass, area, C_D, C_R, area facing the Sun

    @property
    def handle(self):
        # Made once per Bound and held by it: a run borrows the engine's model, so it must live
        # as long as any run of this Bound (threads of a batch share it).
        pointer = self.__dict__.get("_handle")
        if pointer is None:
            with _HANDLE_LOCK:
                pointer = self.__dict__.get("_handle")
                if pointer is None:
                    pointer = _handle(self)
                    object.__setattr__(self, "_handle", pointer)
        return pointer

    def __reduce__(self):
        return Bound, (self.model, self.start, self.key, self.span, self.craft)

    def describe(self):
        info = self.model.describe()
        if any(isinstance(t, Gravity) for t in self.model.terms):
            from .frames import earth_orientation_description

            info["earth_rotation"] = ("the ITRF to GCRF (IAU 2006/2000A, CIO based, with dX, dY): the Earth rotation "
                                      "angle exact, precession-nutation and polar motion every 6 hours; "
                                      + earth_orientation_description())
        if any(isinstance(t, _Zonal) and t.depends for t in self.model.terms):
            track = bodies.axis_track(self.start, self.key, self.span)
            if track is not None:
                step = track[1]
                info["earth_axis"] = ("the ITRF's z axis in GCRF every hour (IAU 2006/2000A, polar motion)"
                                      if step == bodies.AXIS_NODE_STEP else
                                      "the CIP day by day (IAU 2006/2000A, without polar motion)")
        return info


def bind(model, start, epoch, span, spacecraft=None):
    """``model`` on a run's dates, for ``spacecraft`` (the terms that read its area, C_D or C_R): a
    Bound whose handle the engine takes."""
    craft = Bound.craft if spacecraft is None else (
        float(spacecraft.mass), float(spacecraft.aerodynamic_area), float(spacecraft.drag_coefficient),
        float(getattr(spacecraft, "reflectivity", 1.0)), float(getattr(spacecraft, "solar_pressure_area", 0.0)))
    return Bound(model.on_dates(start, span), float(start), bodies.key(start, epoch), float(span), craft)


def _owned(pointer, keep):
    """An engine model, closed when the last reference goes; what it reads of Python's (a gravity
    field) lives as long as it, held by its destructor."""

    def close(model, keep=keep, free=lib.morvantic_model_close):
        free(model)  # bound now: a model collected at exit outlives the module's globals

    return ffi.gc(pointer, close)


_HANDLE_LOCK = threading.Lock()


@functools.lru_cache(maxsize=64)
def _handle(bound):
    return _open(bound)


def shifted_handle(bound, shift):
    """The engine's model of ``bound`` with its clock ``shift`` seconds on: a run started from the
    state ``shift`` s into a run of ``bound`` meets the forces that run met there."""
    return _open(bound, shift)


def _open(bound, shift=0.0):
    model = bound.model
    if model.is_library_model:
        return ffi.NULL
    tracks, where = [], {}
    if any(isinstance(t, _Zonal) and t.depends for t in model.terms):
        track = bodies.axis_track(bound.start, bound.key, bound.span)
        if track is not None:
            where["axis"] = len(tracks)
            tracks.append(track)
    fixed = [t for t in model.terms if isinstance(t, (Gravity, Drag))]
    if fixed:
        rotation = bodies.earth_rotation(bound.key, bound.span) if bodies.dated(bound.start, bound.span) else None
        if rotation is None:
            raise ValueError(f"forces: the term {fixed[0].name!r} acts in the Earth-fixed frame, which needs UT1: a run "
                             f"with real dates from 1960 on (the start is {bound.start!r})")
        angle, omega = rotation[:2]
        where["rotation"], where["angle"] = len(tracks), (angle + omega * shift, omega)
        tracks.extend(rotation[2])
    where["craft"] = bound.craft
    if any(isinstance(t, (Drag, SolarPressure)) for t in model.terms):  # they read the start's date
        where["start_epoch"] = Epoch(bound.key[:2], bound.key[2])
    for term in model.terms:
        if isinstance(term, ThirdBody) and term.body not in where:  # a body's track, once
            where[term.body] = len(tracks)
            tracks.append(term._track(bound))
    if any(isinstance(t, SolarPressure) or (isinstance(t, Drag) and t.model == "harris-priester") for t in model.terms):
        if not bodies.dated(bound.start, bound.span):
            raise ValueError("forces: sunlight and the Harris-Priester bulge need the Sun, and so real dates (1800 to "
                             f"2200; the start is {bound.start!r})")
        sun = next((t for t in model.terms if isinstance(t, SolarPressure)), None)
        from .body_forces import ThirdBody as Description

        track = (sun._described if sun is not None else Description("sun")).track(where["start_epoch"], bound.span)
        where["sun"] = len(tracks)
        tracks.append((track.t0, track.step, track.nodes))
    records = ffi.new("MorvanticForceTerm[]", len(model.terms))
    keep = []
    for record, term in zip(records, model.terms):
        record.kind, record.track, value, field = term._record(where)
        for k, v in enumerate(value):
            record.value[k] = v
        record.sun = where.get("sun", -1)
        if field is not None:
            record.field = field
            keep.append(term)  # the field must outlive the engine's model
    c_tracks = ffi.new("MorvanticTrack[]", max(len(tracks), 1))
    arrays = []
    for c_track, (t0, step, nodes) in zip(c_tracks, tracks):
        nodes = np.ascontiguousarray(nodes, dtype=np.float64)
        arrays.append(nodes)
        c_track.count, c_track.t0, c_track.step = len(nodes), t0 - shift, step
        c_track.nodes = ffi.from_buffer("double[]", nodes)
    bad = lib.morvantic_model_check(records, len(model.terms), len(tracks))
    if bad >= 0:
        raise ValueError(f"forces: the engine refuses the term {model.terms[bad].name!r}")
    # A run back in time (a negative span) reads the model in reversed time (morvantic/forces.h).
    opened = lib.morvantic_model_open_reversed if bound.span < 0.0 else lib.morvantic_model_open
    pointer = opened(records, len(model.terms), c_tracks, len(tracks))
    if pointer == ffi.NULL:
        raise MemoryError("the engine could not open the force model")
    return _owned(pointer, keep)
