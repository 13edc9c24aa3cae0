"""Physical constants of the force model: the compiled library's own doubles."""

from ._engine import lib as _engine

EARTH_MU = _engine.EARTH_MU  # m^3/s^2
EARTH_J2 = _engine.EARTH_J2
EARTH_RADIUS = _engine.EARTH_RADIUS  # m, equatorial
SECONDS_PER_DAY = _engine.SECONDS_PER_DAY

__all__ = ["EARTH_MU", "EARTH_J2", "EARTH_RADIUS", "SECONDS_PER_DAY"]
