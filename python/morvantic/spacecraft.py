"""The propagated body."""

import math
import threading
import warnings
from dataclasses import dataclass

from ._checks import real_number
from .force_model import DEFAULT_MASS

__all__ = ["IgnoredParameterWarning", "Spacecraft"]

_MASS_RANGE = (1e-100, 1e100)
_NO_EFFECT = ("aerodynamic_area", "drag_coefficient")

_warned = set()  # the parameters already warned about in this process
_warned_lock = threading.Lock()


class IgnoredParameterWarning(UserWarning):
    """A parameter was given a value that has no effect on the propagation."""


def _warn_once(name, value):
    with _warned_lock:
        if name in _warned:
            return
        _warned.add(name)
    # stacklevel 4: this function, __post_init__, the dataclass's __init__, then the caller.
    warnings.warn(f"Spacecraft({name}={value!r}) has no effect; said once per process", IgnoredParameterWarning,
                  stacklevel=4)


@dataclass(frozen=True)
class Spacecraft:
    """The propagated body: its mass (kg), aerodynamic area (m^2) and drag coefficient, and for
    solar radiation pressure its reflectivity C_R (from 0, transparent, through 1, absorbing all,
    to 2, reflecting all straight back; default 1) and its area facing the Sun (m^2; default
    None: the aerodynamic area, ``solar_pressure_area`` gives the one in force).

    Gravity acts on every body alike, so under gravity alone none of them has a physical effect
    (the library's model forms the force on the mass and divides by it again, which changes the
    last bits of each step: less than 1e-4 m after a day of LEO). The area, C_D and the mass act
    through ``morvantic.forces.Drag``, C_R and ``srp_area`` through
    ``morvantic.forces.SolarPressure``. (``IgnoredParameterWarning`` is no longer given.)
    """

    mass: float = DEFAULT_MASS
    aerodynamic_area: float = 0.0
    drag_coefficient: float = 0.0
    reflectivity: float = 1.0
    srp_area: float = None

    def __post_init__(self):
        mass = real_number("mass", self.mass)
        # The force model multiplies by the mass and divides by it again: far outside this
        # range the products overflow or lose their digits.
        if not _MASS_RANGE[0] <= mass <= _MASS_RANGE[1]:
            raise ValueError(f"mass must be a positive number of kilograms from {_MASS_RANGE[0]:g} to "
                             f"{_MASS_RANGE[1]:g}, got {mass!r}")
        object.__setattr__(self, "mass", mass)
        for name in _NO_EFFECT:
            value = real_number(name, getattr(self, name))
            if not 0.0 <= value < math.inf:
                raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
            object.__setattr__(self, name, value)
        reflectivity = real_number("reflectivity", self.reflectivity)
        if not 0.0 <= reflectivity <= 2.0:
            raise ValueError(f"reflectivity (C_R) must be a number from 0 to 2, got {reflectivity!r}")
        object.__setattr__(self, "reflectivity", reflectivity)
        if self.srp_area is not None:
            area = real_number("srp_area", self.srp_area)
            if not 0.0 <= area < math.inf:
                raise ValueError(f"srp_area must be a finite number of m^2 >= 0, got {area!r}")
            object.__setattr__(self, "srp_area", area)


    @property
    def solar_pressure_area(self):
        """The area (m^2) sunlight presses on: ``srp_area``, or the aerodynamic area if that is None."""
        return self.aerodynamic_area if self.srp_area is None else self.srp_area
