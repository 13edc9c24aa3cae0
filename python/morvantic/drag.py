"""Atmospheric drag on a cannonball: a = -1/2 rho (C_D A / m) |v_rel| v_rel, with v_rel the
velocity relative to the air, which turns with the Earth about its axis of date.

``Drag(model, ...)`` describes the term; the density comes from ``morvantic.atmosphere``. How
hard the air pulls is C_D A / m (``ballistic``, m^2/kg), given in one of three ways:

- ``drag_coefficient``, ``area`` (m^2) and ``mass`` (kg), each left None to take the
  Spacecraft's;
- ``ballistic_coefficient``: m / (C_D A) in kg/m^2, the usual ballistic coefficient (larger
  means less drag);
- ``bstar``: the B* of a TLE (1/earth radii), converted as SGP4 defines it,
  B* = C_D A / m * rho0 / 2 with rho0 = 2.461e-5 kg/m^3 times the Earth radius in km, so that
  C_D A / m = 2 B* / rho0 = 12.741621 B* m^2/kg.

Space weather (NRLMSISE-00): ``space_weather`` (a morvantic.space_weather source,
"celestrak" or a CSV path) or the constants ``f107``, ``f107a`` and ``ap`` (defaults 150, 150
and 4). ``n`` is the Harris-Priester cosine exponent; None chooses it from the orbit's
inclination (``harris_priester_exponent``).
"""

import math

from ._checks import real_number
from .atmosphere import ATMOSPHERES, atmosphere, exponent
from .space_weather import space_weather as _space_weather

__all__ = ["BSTAR_REFERENCE_DENSITY", "Drag", "harris_priester_exponent"]

# SGP4's rho0 in the units B* = rho0 B / 2 takes: 2.461e-5 kg/m^3 times the Earth radius in km,
# so that B = 2 B* / rho0 = 12.741621 B* m^2/kg (Vallado's conversion; the ISS's B* of 3e-4 is
# then 0.0039 m^2/kg, its C_D A / m).
BSTAR_REFERENCE_DENSITY = 2.461e-5 * 6378.135


def _non_negative(name, value, unit):
    x = real_number(name, value)
    if not 0.0 <= x < math.inf:
        raise ValueError(f"{name} must be a finite number >= 0{unit}, got {x!r}")
    return x


def _positive(name, value, unit):
    x = real_number(name, value)
    if not 0.0 < x < math.inf:
        raise ValueError(f"{name} must be a finite number > 0{unit}, got {x!r}")
    return x


def harris_priester_exponent(inclination):
    """The cosine exponent for an orbit of ``inclination`` (degrees): 2 on the equator rising
    linearly to 6 on a polar orbit (Montenbruck and Gill's 2 for low and 6 for polar
    inclinations), retrograde orbits mirrored."""
    i = abs(real_number("inclination", inclination)) % 360.0
    if not math.isfinite(i):
        raise ValueError(f"inclination must be a finite number of degrees, got {inclination!r}")
    i = 360.0 - i if i > 180.0 else i
    i = 180.0 - i if i > 90.0 else i
    return 2.0 + 4.0 * i / 90.0


class Drag:
    """The drag term: its atmosphere ``model`` (a name of morvantic.atmosphere.ATMOSPHERES) and
    what it needs; see the module's documentation. Bad values are a TypeError or a ValueError
    naming the parameter."""

    def __init__(self, model="nrlmsise00", *, drag_coefficient=None, area=None, mass=None,
                 ballistic_coefficient=None, bstar=None, space_weather=None, f107=None, f107a=None, ap=None,
                 ap_history=False, n=None):
        self.model = atmosphere(model).name
        self.drag_coefficient = None if drag_coefficient is None else _non_negative("drag_coefficient",
                                                                                    drag_coefficient, "")
        self.area = None if area is None else _non_negative("area", area, " m^2")
        self.mass = None if mass is None else _positive("mass", mass, " kg")
        given = [name for name, value in (("ballistic_coefficient", ballistic_coefficient), ("bstar", bstar))
                 if value is not None]
        physical = [name for name in ("drag_coefficient", "area", "mass") if getattr(self, name) is not None]
        if len(given) > 1 or (given and physical):
            raise ValueError(f"give one of drag_coefficient/area/mass, ballistic_coefficient or bstar; got "
                             f"{', '.join(physical + given)}")
        self.ballistic_coefficient = None if ballistic_coefficient is None else _positive(
            "ballistic_coefficient", ballistic_coefficient, " kg/m^2 (m / (C_D A))")
        self.bstar = None if bstar is None else _non_negative("bstar", bstar, " per earth radius")
        if not isinstance(ap_history, bool):
            raise TypeError(f"ap_history must be a bool, got {type(ap_history).__name__}")
        self.ap_history = ap_history
        self.space_weather = _space_weather(space_weather, f107=f107, f107a=f107a, ap=ap)
        self.n = None if n is None else exponent(n)
        if self.n is not None and self.model != "harris-priester":
            raise ValueError(f"n is the Harris-Priester cosine exponent; the {self.model} model takes none")

    def ballistic(self, spacecraft=None):
        """C_D A / m (m^2/kg), with what the term leaves None taken from ``spacecraft`` (a
        morvantic.Spacecraft)."""
        if self.ballistic_coefficient is not None:
            return 1.0 / self.ballistic_coefficient
        if self.bstar is not None:
            return 2.0 * self.bstar / BSTAR_REFERENCE_DENSITY
        cd, area, mass = self.drag_coefficient, self.area, self.mass
        if spacecraft is not None:
            cd = spacecraft.drag_coefficient if cd is None else cd
            area = spacecraft.aerodynamic_area if area is None else area
            mass = spacecraft.mass if mass is None else mass
        missing = [name for name, value in (("drag_coefficient", cd), ("area", area), ("mass", mass)) if value is None]
        if missing:
            raise ValueError(f"Drag needs {', '.join(missing)} (or a Spacecraft with them, ballistic_coefficient "
                             f"or bstar)")
        return cd * area / mass

    def exponent(self, inclination=None):
        """The Harris-Priester cosine exponent: ``n``, or the one of ``inclination`` (degrees),
        or morvantic.atmosphere.DEFAULT_EXPONENT."""
        from .atmosphere import DEFAULT_EXPONENT
        if self.n is not None:
            return self.n
        return DEFAULT_EXPONENT if inclination is None else harris_priester_exponent(inclination)

    def describe(self, spacecraft=None):
        """The term and its inputs, for metadata and output headers."""
        out = {"force": "drag", "model": self.model, "floor_m": ATMOSPHERES[self.model].floor}
        if self.ballistic_coefficient is not None:
            out["ballistic_coefficient_kg_m2"] = self.ballistic_coefficient
        elif self.bstar is not None:
            out.update(bstar=self.bstar, bstar_reference_density=BSTAR_REFERENCE_DENSITY)
        else:
            out.update(drag_coefficient=self.drag_coefficient, area_m2=self.area, mass_kg=self.mass)
        try:
            out["cd_area_over_mass_m2_kg"] = self.ballistic(spacecraft)
        except ValueError:
            pass  # the spacecraft supplies the rest at propagation
        if self.model == "harris-priester":
            out["n"] = self.n if self.n is not None else "from the inclination"
        if self.model == "nrlmsise00":
            out.update(self.space_weather.describe())
            out["ap_history"] = self.ap_history
        return out

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in self.describe().items() if k not in ("force", "floor_m"))
        return f"Drag({fields})"
