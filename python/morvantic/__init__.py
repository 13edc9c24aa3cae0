"""Earth-orbit propagation under point-mass and J2 gravity.

The compiled library is reached through ``morvantic.morvantic_c`` (its ``ffi`` and ``lib``).
"""

from .constants import EARTH_J2, EARTH_MU, EARTH_RADIUS, SECONDS_PER_DAY
from .elements import elements_from_state, state_from_elements
from .propagation import METHODS, PropagationError, Spacecraft, propagate, propagate_many
from .trajectory import Trajectory
