"""The force terms of other bodies: a third body's point mass (``ThirdBody``) and the Sun's
radiation pressure on a cannonball (``SolarPressure``), as descriptions a force list holds, and
their accelerations over arrays from the engine (the bits its integrators see).

- ``ThirdBody(body, ephemeris="erfa")``: the pull of the Sun, the Moon or (with a JPL ephemeris)
  a planet on the spacecraft less its pull on the Earth, in Battin's form, which keeps its
  digits near the Earth (``model/third_body.h``). GM from ``morvantic.ephemerides.GM``.
- ``SolarPressure(shadow="conical", ephemeris="erfa")``: a = P (AU/d)^2 C_R (A/m) nu, away from
  the Sun, with P = 4.56e-6 N/m^2 at one AU, the spacecraft's ``reflectivity`` and
  ``solar_pressure_area`` over its mass, and nu the fraction of the Sun's disk it sees: the
  conical shadow with its penumbra (the one the eclipse events use: the fraction leaves 1
  exactly where the events' penumbra function turns negative), a cylindrical one, or None (no
  shadow).

>>> from morvantic.body_forces import ThirdBody, SolarPressure
>>> ThirdBody("moon").describe()
{'term': 'third_body', 'body': 'moon', 'ephemeris': 'erfa', 'gm': 4902800118000.0}
>>> ThirdBody("moon").summary()
"the Moon's point mass (GM 4902800118000.0 m^3/s^2), positions from pyerfa: epv00 for the Sun, moon98 for the Moon (kilometres)"
>>> SolarPressure().summary()[:58]
'solar radiation pressure on a cannonball, conical shadow ('
"""

import math
from dataclasses import dataclass
from typing import ClassVar

import numpy as np

from . import ephemerides
from ._checks import real_number
from ._engine import ffi, lib
from .epochs import Epoch

__all__ = ["SHADOWS", "SolarPressure", "ThirdBody", "illuminated_fraction", "solar_pressure_acceleration",
           "third_body_acceleration"]

# The shadow models, by name: the engine's number and what it is.
SHADOWS = {
    "conical": (lib.MORVANTIC_SHADOW_CONICAL, "conical shadow (umbra and penumbra, the Sun and the Earth as disks)"),
    "cylindrical": (lib.MORVANTIC_SHADOW_CYLINDRICAL, "cylindrical shadow (the Earth's cylinder, no penumbra)"),
    None: (lib.MORVANTIC_SHADOW_NONE, "no shadow"),
}
SOLAR_PRESSURE = lib.SOLAR_PRESSURE  # N/m^2 at one astronomical unit
ASTRONOMICAL_UNIT = lib.ASTRONOMICAL_UNIT  # m
SUN_RADIUS = lib.SUN_RADIUS  # m


def _vectors(name, value):
    array = np.ascontiguousarray(value, dtype=np.float64)
    if array.shape[-1:] != (3,):
        raise ValueError(f"{name} must have shape (..., 3), got {array.shape}")
    return array


def _pair(position, other, other_name):
    position = _vectors("position", position)
    other = _vectors(other_name, other)
    try:
        shape = np.broadcast_shapes(position.shape, other.shape)
    except ValueError:
        raise ValueError(f"position {position.shape} and {other_name} {other.shape} do not broadcast") from None
    return (np.ascontiguousarray(np.broadcast_to(position, shape)),
            np.ascontiguousarray(np.broadcast_to(other, shape)), shape)


def _buffer(array, writable=False):
    return ffi.from_buffer("double[]", array, require_writable=writable)


def _shadow_number(shadow):
    if not (shadow is None or isinstance(shadow, str)) or shadow not in SHADOWS:
        raise ValueError(f"shadow must be one of {', '.join(repr(k) for k in SHADOWS)}, got {shadow!r}")
    return SHADOWS[shadow][0]


def third_body_acceleration(position, body_position, gm):
    """The third body's perturbing acceleration (m/s^2) at spacecraft positions (m, geocentric),
    the body at ``body_position`` (broadcast against them) with parameter ``gm`` (m^3/s^2)."""
    gm = real_number("gm", gm)
    if not (math.isfinite(gm) and gm >= 0.0):
        raise ValueError(f"gm must be a finite number of m^3/s^2 >= 0, got {gm!r}")
    x, s, shape = _pair(position, body_position, "body_position")
    out = np.empty(shape)
    if lib.morvantic_third_body_accelerations(out.size // 3, _buffer(x), _buffer(s), gm, _buffer(out, True)) != 0:
        raise ValueError("the engine refused the third body's arguments")
    return out


def illuminated_fraction(position, sun, shadow="conical"):
    """The fraction of the Sun's disk seen from each position (0 in the umbra, 1 in full sun)."""
    number = _shadow_number(shadow)
    x, s, shape = _pair(position, sun, "sun")
    out = np.empty(shape[:-1])
    if lib.morvantic_illuminated_fractions(out.size, _buffer(x), _buffer(s), number, _buffer(out, True)) != 0:
        raise ValueError("the engine refused the shadow's arguments")
    return out


def solar_pressure_acceleration(position, sun, reflectivity, area_to_mass, shadow="conical"):
    """The radiation pressure's acceleration (m/s^2) at positions (m), the Sun at ``sun``, for C_R
    ``reflectivity`` (0 to 2) and ``area_to_mass`` (m^2/kg)."""
    number = _shadow_number(shadow)
    reflectivity, area_to_mass = real_number("reflectivity", reflectivity), real_number("area_to_mass", area_to_mass)
    if not 0.0 <= reflectivity <= 2.0:
        raise ValueError(f"reflectivity (C_R) must be a number from 0 to 2, got {reflectivity!r}")
    if not (math.isfinite(area_to_mass) and area_to_mass >= 0.0):
        raise ValueError(f"area_to_mass must be a finite number of m^2/kg >= 0, got {area_to_mass!r}")
    x, s, shape = _pair(position, sun, "sun")
    out = np.empty(shape)
    if lib.morvantic_solar_pressure_accelerations(out.size // 3, _buffer(x), _buffer(s), reflectivity, area_to_mass,
                                                  number, _buffer(out, True)) != 0:
        raise ValueError("the engine refused the radiation pressure's arguments")
    return out


def _ephemeris_label(key):
    entry = ephemerides.EPHEMERIDES.get(key)
    return entry.description if entry is not None else f"the JPL file {key}"


def _check_span(ephemeris, start, end, what):
    """ValueError before any computation when the ephemeris does not cover [start, end]."""
    first, last = ephemerides.coverage(ephemeris)
    epochs = [Epoch(e, name=n).to("TDB") for e, n in ((start, "start"), (end, "end")) if e is not None]
    for epoch in epochs:
        jd = float(np.min(epoch.jd1 + epoch.jd2)), float(np.max(epoch.jd1 + epoch.jd2))
        if not (first <= jd[0] and jd[1] <= last):
            raise ValueError(f"{what}: the ephemeris {ephemeris!r} covers TDB Julian dates {first} to {last} "
                             f"({ephemerides._calendar(first)} to {ephemerides._calendar(last)}); the propagation "
                             f"reaches {jd[0] if jd[0] < first else jd[1]!r}")


@dataclass(frozen=True)
class ThirdBody:
    """The point-mass pull of ``body`` (one of ``morvantic.ephemerides.BODIES``) in the
    Earth-centred frame, its positions from ``ephemeris`` (``"erfa"``, ``"de440"``, ``"de421"``
    or the path of a JPL SPK file)."""

    body: str
    ephemeris: str = "erfa"

    def __post_init__(self):
        body = ephemerides._body_name(self.body)
        object.__setattr__(self, "body", body)
        object.__setattr__(self, "ephemeris", ephemerides.ephemeris_name(self.ephemeris, body))

    name: ClassVar[str] = "third_body"
    description: ClassVar[str] = "a third body's point mass, its pull on the spacecraft less its pull on the Earth"
    depends: ClassVar[tuple] = ("time",)

    @property
    def gm(self):
        return ephemerides.GM[self.body]

    def parameters(self):
        return {"body": self.body, "ephemeris": self.ephemeris, "gm": self.gm}

    def describe(self):
        """The term as plain data, for metadata."""
        return {"term": self.name, **self.parameters()}

    def summary(self):
        """One line for people."""
        who = "the Moon's" if self.body == "moon" else f"the {self.body.capitalize()}'s"
        return f"{who} point mass (GM {self.gm!r} m^3/s^2), positions from {_ephemeris_label(self.ephemeris)}"

    def __str__(self):
        return f"{self.name}(body={self.body!r}, ephemeris={self.ephemeris!r})"

    def check_span(self, start, end=None):
        _check_span(self.ephemeris, start, end, f"ThirdBody({self.body!r})")

    def track(self, start, span, step=None):
        """The body's track over the span (``morvantic.ephemerides.track``)."""
        self.check_span(start)
        return ephemerides.track(self.body, start, span, step=step, ephemeris=self.ephemeris)

    def acceleration(self, position, epochs):
        """The perturbing acceleration (m/s^2) at positions (..., 3) and epochs (broadcast)."""
        return third_body_acceleration(position, ephemerides.position(self.body, epochs, ephemeris=self.ephemeris),
                                       self.gm)


@dataclass(frozen=True)
class SolarPressure:
    """Solar radiation pressure on a cannonball: ``shadow`` "conical" (default), "cylindrical" or
    None; the Sun from ``ephemeris``. C_R and the area come from the propagation's spacecraft
    (``reflectivity``, ``solar_pressure_area``). Methods that keep a conserved energy (the
    symplectic ones) cannot take it: the pressure switches in and out with the shadow and does
    not derive from a potential."""

    shadow: str = "conical"
    ephemeris: str = "erfa"

    def __post_init__(self):
        _shadow_number(self.shadow)
        object.__setattr__(self, "ephemeris", ephemerides.ephemeris_name(self.ephemeris, "sun"))

    name: ClassVar[str] = "solar_pressure"
    description: ClassVar[str] = "solar radiation pressure on a cannonball, P (AU/d)^2 C_R (A/m) nu"
    depends: ClassVar[tuple] = ("time",)  # and the spacecraft's C_R, area and mass

    @property
    def shadow_number(self):
        return SHADOWS[self.shadow][0]

    def parameters(self):
        return {"shadow": self.shadow if self.shadow is not None else "none", "ephemeris": self.ephemeris,
                "pressure": SOLAR_PRESSURE}

    def describe(self):
        """The term as plain data, for metadata."""
        return {"term": self.name, **self.parameters()}

    def summary(self):
        """One line for people."""
        return (f"solar radiation pressure on a cannonball, {SHADOWS[self.shadow][1]}, P = {SOLAR_PRESSURE:g} N/m^2 "
                f"at 1 AU, the Sun from {_ephemeris_label(self.ephemeris)}")

    def __str__(self):
        return f"{self.name}(shadow={self.shadow!r}, ephemeris={self.ephemeris!r})"

    def check_span(self, start, end=None):
        _check_span(self.ephemeris, start, end, "SolarPressure")

    @staticmethod
    def area_to_mass(spacecraft):
        area = spacecraft.solar_pressure_area
        if not math.isfinite(area):
            raise ValueError(f"the spacecraft's solar pressure area must be finite, got {area!r}")
        return area / spacecraft.mass

    def track(self, start, span, step=None):
        """The Sun's track over the span, the same nodes the eclipse events may share."""
        self.check_span(start)
        return ephemerides.track("sun", start, span, step=step, ephemeris=self.ephemeris)

    def acceleration(self, position, epochs, spacecraft):
        """The acceleration (m/s^2) at positions (..., 3) and epochs (broadcast) for ``spacecraft``."""
        sun = ephemerides.position("sun", epochs, ephemeris=self.ephemeris)
        return solar_pressure_acceleration(position, sun, spacecraft.reflectivity, self.area_to_mass(spacecraft),
                                           self.shadow)
