"""The propagated body."""

import math
from dataclasses import dataclass

from ._checks import real_number
from .force_model import DEFAULT_MASS

__all__ = ["Spacecraft"]

_MASS_RANGE = (1e-100, 1e100)


@dataclass(frozen=True)
class Spacecraft:
    """The propagated body. Only the mass enters the force model (point-mass and J2 gravity
    have no drag); the area (m^2) and drag coefficient are carried to the library as given."""

    mass: float = DEFAULT_MASS
    aerodynamic_area: float = 0.0
    drag_coefficient: float = 0.0

    def __post_init__(self):
        mass = real_number("mass", self.mass)
        # The force model multiplies by the mass and divides by it again: far outside this
        # range the products overflow or lose their digits.
        if not _MASS_RANGE[0] <= mass <= _MASS_RANGE[1]:
            raise ValueError(f"mass must be a positive number of kilograms from {_MASS_RANGE[0]:g} to "
                             f"{_MASS_RANGE[1]:g}, got {mass!r}")
        object.__setattr__(self, "mass", mass)
        for name in ("aerodynamic_area", "drag_coefficient"):
            value = real_number(name, getattr(self, name))
            if not 0.0 <= value < math.inf:
                raise ValueError(f"{name} must be a finite number >= 0, got {value!r}")
            object.__setattr__(self, name, value)
