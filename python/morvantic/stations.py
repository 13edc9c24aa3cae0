"""Ground stations on the WGS84 ellipsoid and the look angles of a trajectory from them."""

import collections
import math

import numpy as np

from ._checks import finite_number
from .epochs import Epoch
from .frames import itrf_from_geodetic

__all__ = ["GroundStation", "LookAngles"]


class LookAngles(collections.namedtuple("LookAngles", "azimuth elevation range range_rate")):
    """Azimuth (degrees from north through east, in [0, 360)), elevation above the ellipsoid's
    tangent plane (degrees), range (m) and range rate (m/s, positive while the distance grows);
    ``epochs`` holds the Epoch of each and ``metadata`` the frame transformation's."""


def _normalized_longitude(longitude):
    """The same meridian in (-180, 180] degrees (fmod is exact, so 400 is 40 to the bit)."""
    value = math.fmod(longitude, 360.0)
    if value > 180.0:
        value -= 360.0
    elif value <= -180.0:
        value += 360.0
    return value + 0.0  # no -0


class GroundStation:
    """A fixed point of the Earth: geodetic ``latitude`` (within [-90, 90]) and ``longitude`` in
    degrees (kept in (-180, 180]: 400 is 40) and ``height`` in metres above the WGS84 ellipsoid,
    with an optional ``name``; ``position`` is its ITRF position (m).

    >>> station = GroundStation(52.0, 4.4, 30.0, name="Noordwijk")
    >>> station
    GroundStation(52.0, 4.4, 30.0, name='Noordwijk')
    """

    __slots__ = ("latitude", "longitude", "height", "name", "position", "_axes")

    def __init__(self, latitude, longitude, height=0.0, name=None):
        latitude = finite_number("latitude", latitude, " of degrees")
        if not -90.0 <= latitude <= 90.0:
            raise ValueError(f"latitude must lie within [-90, 90] degrees, got {latitude!r}")
        longitude = _normalized_longitude(finite_number("longitude", longitude, " of degrees"))
        height = finite_number("height", height, " of metres")
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a string or None, got {type(name).__name__}")
        phi, lam = math.radians(latitude), math.radians(longitude)
        # Rows: east, north and up (along the ellipsoid's normal) in the ITRF.
        axes = np.array([[-math.sin(lam), math.cos(lam), 0.0],
                         [-math.sin(phi) * math.cos(lam), -math.sin(phi) * math.sin(lam), math.cos(phi)],
                         [math.cos(phi) * math.cos(lam), math.cos(phi) * math.sin(lam), math.sin(phi)]])
        position = itrf_from_geodetic(latitude, longitude, height)
        for array in (axes, position):
            array.flags.writeable = False
        for attribute, value in (("latitude", latitude), ("longitude", longitude), ("height", height),
                                 ("name", name), ("position", position), ("_axes", axes)):
            object.__setattr__(self, attribute, value)

    def __setattr__(self, name, value):
        raise AttributeError(f"GroundStation is immutable; cannot set {name!r}")

    def __reduce__(self):
        return GroundStation, (self.latitude, self.longitude, self.height, self.name)

    def __repr__(self):
        name = f", name={self.name!r}" if self.name is not None else ""
        return f"GroundStation({self.latitude!r}, {self.longitude!r}, {self.height!r}{name})"

    def look_angles(self, trajectory, epochs=None, *, times=None, earth_orientation="auto"):
        """``LookAngles`` of ``trajectory`` at its points, or at ``epochs`` (anything
        ``morvantic.Epoch`` takes, within the trajectory's span), or at ``times`` (seconds since
        its start, or epochs, as ``Trajectory.sample`` takes them), from this station.

        The states go to the ITRF (``Trajectory.in_frame``, with ``earth_orientation``); the
        angles are geometric, without refraction or light time."""
        if epochs is not None and times is not None:
            raise ValueError("give epochs or times, not both")
        if epochs is not None:
            epochs = epochs if isinstance(epochs, Epoch) else Epoch(epochs, name="epochs")
            times = np.atleast_1d(epochs.seconds_since(trajectory.epoch, "epochs"))
            span = float(trajectory.t[-1])
            if times.size and not ((times >= 0.0).all() and (times <= span + 1e-12 * span).all()):
                raise ValueError(f"epochs must lie within the trajectory's span, {span!r} s from its start "
                                 f"{trajectory.epoch}")
        return self.angles(trajectory.in_frame("ITRF", times, earth_orientation=earth_orientation))

    def angles(self, states):
        """``LookAngles`` of ITRF states (a ``morvantic.frames.FrameStates``) from this station."""
        relative = states.position - self.position
        east, north, up = (relative @ self._axes.T).T
        distance = np.sqrt(east * east + north * north + up * up)
        azimuth = np.mod(np.degrees(np.arctan2(east, north)), 360.0)
        azimuth[azimuth >= 360.0] = 0.0  # a tiny negative angle rounds up to 360 in the modulo
        elevation = np.degrees(np.arctan2(up, np.hypot(east, north)))
        rate = np.einsum("ij,ij->i", relative, states.velocity) / distance  # the station is still in the ITRF
        angles = LookAngles(azimuth, elevation, distance, rate)
        angles.epochs, angles.metadata = states.epochs, states.metadata
        return angles
