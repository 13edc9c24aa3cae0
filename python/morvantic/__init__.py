"""Earth-orbit propagation under composable force models: the Earth's gravity about its real axis
(point mass, zonals, a spherical-harmonic field), the Sun, the Moon and the planets, solar
radiation pressure and atmospheric drag (``morvantic.forces``).

The compiled library is reached through ``morvantic.morvantic_c`` (its ``ffi`` and ``lib``).
"""

import importlib.metadata as _metadata

try:
    __version__ = _metadata.version("morvantic")  # one version: the package's metadata
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

from .constants import EARTH_J2, EARTH_MU, EARTH_RADIUS, SECONDS_PER_DAY
from .elements import elements_from_state, state_from_elements
from .epochs import SCALES, Epoch
from .errors import EarthOrientationWarning, EpochWarning, PropagationError
from .frames import FRAMES
from .methods import INTEGRATORS, METHODS, Method
from .propagation import propagate, propagate_many
from .propagator import Propagator
from .spacecraft import Spacecraft
from .stations import GroundStation, LookAngles
from .trajectory import Trajectory
