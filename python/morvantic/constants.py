"""Physical constants of the force model, the same doubles as the compiled library's."""

EARTH_MU = 3.986004418e14  # m^3/s^2
EARTH_J2 = 1.08263e-3
EARTH_RADIUS = 6378137.0  # m, equatorial
SECONDS_PER_DAY = 86400.0

__all__ = ["EARTH_MU", "EARTH_J2", "EARTH_RADIUS", "SECONDS_PER_DAY"]
