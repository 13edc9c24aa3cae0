"""The force model of the compiled library, over arrays: point-mass plus J2 gravity.

The package never evaluates the model itself; every acceleration it uses (sampling between
points, landing a run on its end) comes from the library, bit for bit what its integrators see.

>>> from morvantic.force_model import acceleration
>>> [round(a, 6) for a in acceleration([7.0e6, 0.0, 0.0]).tolist()]
[-8.14427, 0.0, 0.0]
"""

import numpy as np

from ._engine import ffi, lib

__all__ = ["DEFAULT_MASS", "acceleration"]

DEFAULT_MASS = 1000.0  # kg; the model forms the force on the mass and divides by it again


def acceleration(position, mass=DEFAULT_MASS):
    """Accelerations (m/s^2) at positions of shape (..., 3) in metres, as an array of that shape."""
    position = np.ascontiguousarray(position, dtype=np.float64)
    if position.shape[-1:] != (3,):
        raise ValueError(f"position must have shape (..., 3), got {position.shape}")
    out = np.empty_like(position)
    count = position.size // 3
    if count:
        lib.morvantic_accelerations(count, ffi.from_buffer("double[]", position), float(mass),
                                    ffi.from_buffer("double[]", out, require_writable=True))
    return out


def acceleration_at(x, y, z, mass=DEFAULT_MASS):
    """The acceleration at one position, as three floats."""
    out = ffi.new("double[3]")
    lib.morvantic_accelerations(1, [x, y, z], mass, out)
    return out[0], out[1], out[2]
