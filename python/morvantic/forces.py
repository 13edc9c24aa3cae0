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

__all__ = ["FORCES", "ForceModel", "Gravity", "J2", "J3", "J4", "J5", "J6", "LIBRARY_MODEL", "PointMass", "Term",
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


_ROWS = (PointMass, J2, J3, J4, J5, J6, Gravity)


def _registry():
    names = [ffi.string(lib.morvantic_force_term_name(k)).decode() for k in range(lib.morvantic_force_term_count())]
    rows = [row.name for row in _ROWS]
    if names != rows:
        raise ImportError(f"the force registry does not match the library's list of terms: the library has {names}, "
                          f"the registry {rows}")
    return {row.name: row for row in _ROWS}, {name: k for k, name in enumerate(names)}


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
            if not isinstance(term, Term) or type(term) not in _ROWS:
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


def model_of(forces):
    """The ForceModel of ``forces``: None (the default, point mass and J2 about the Earth's axis),
    a ForceModel, a sequence of terms, or a string for ``parse``."""
    if forces is None:
        return DEFAULT_MODEL
    if isinstance(forces, str):
        return parse(forces)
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
    return "\n".join(f"{row.name:<11} {row.description}" for row in _ROWS)


# --- the engine's model ------------------------------------------------------------------------

@dataclass(frozen=True)
class Bound:
    """A model on the dates of a run: ``start`` (a Julian date in the start's scale), ``key``
    (the start as ``bodies.key`` gives it) and ``span`` (s) fix its tracks. ``handle`` is the
    engine's model (ffi.NULL for the library's own), made once."""

    model: ForceModel
    start: float
    key: tuple
    span: float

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
        return Bound, (self.model, self.start, self.key, self.span)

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


def bind(model, start, epoch, span):
    """``model`` on a run's dates: a Bound whose handle the engine takes."""
    return Bound(model.on_dates(start, span), float(start), bodies.key(start, epoch), float(span))


def _owned(pointer, keep):
    """An engine model, closed when the last reference goes; what it reads of Python's (a gravity
    field) lives as long as it, held by its destructor."""

    def close(model, keep=keep):
        lib.morvantic_model_close(model)

    return ffi.gc(pointer, close)


_HANDLE_LOCK = threading.Lock()


@functools.lru_cache(maxsize=64)
def _handle(bound):
    model = bound.model
    if model.is_library_model:
        return ffi.NULL
    tracks, where = [], {}
    if any(isinstance(t, _Zonal) and t.depends for t in model.terms):
        track = bodies.axis_track(bound.start, bound.key, bound.span)
        if track is not None:
            where["axis"] = len(tracks)
            tracks.append(track)
    fields = [t for t in model.terms if isinstance(t, Gravity)]
    if fields:
        rotation = bodies.earth_rotation(bound.key, bound.span) if bodies.dated(bound.start, bound.span) else None
        if rotation is None:
            raise ValueError(f"forces: the gravity field {fields[0].model} acts in the Earth-fixed frame, which needs "
                             f"UT1: a run with real dates from 1960 on (the start is {bound.start!r})")
        where["rotation"], where["angle"] = len(tracks), rotation[:2]
        tracks.extend(rotation[2])
    records = ffi.new("MorvanticForceTerm[]", len(model.terms))
    keep = []
    for record, term in zip(records, model.terms):
        record.kind, record.track, value, field = term._record(where)
        for k in range(4):
            record.value[k] = value[k]
        if field is not None:
            record.field = field
            keep.append(term)  # the field must outlive the engine's model
    c_tracks = ffi.new("MorvanticTrack[]", max(len(tracks), 1))
    arrays = []
    for c_track, (t0, step, nodes) in zip(c_tracks, tracks):
        nodes = np.ascontiguousarray(nodes, dtype=np.float64)
        arrays.append(nodes)
        c_track.count, c_track.t0, c_track.step = len(nodes), t0, step
        c_track.nodes = ffi.from_buffer("double[]", nodes)
    bad = lib.morvantic_model_check(records, len(model.terms), len(tracks))
    if bad >= 0:
        raise ValueError(f"forces: the engine refuses the term {model.terms[bad].name!r}")
    pointer = lib.morvantic_model_open(records, len(model.terms), c_tracks, len(tracks))
    if pointer == ffi.NULL:
        raise MemoryError("the engine could not open the force model")
    return _owned(pointer, keep)
