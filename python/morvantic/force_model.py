"""Force models of the compiled library, over arrays: by default the library's own, point-mass
plus J2 gravity about the z axis, or any ``morvantic.forces`` model on a run's dates.

The package never evaluates the model itself; every acceleration it uses (sampling between
points, landing a run on its end) comes from the library, bit for bit what its integrators see.

>>> from morvantic.force_model import acceleration
>>> [round(a, 5) for a in acceleration([7.0e6, 0.0, 0.0]).tolist()]
[-8.14567, -0.0, -0.0]
"""

import numpy as np

from ._engine import ffi, lib

__all__ = ["DEFAULT_MASS", "acceleration"]

DEFAULT_MASS = 1000.0  # kg; the model forms the force on the mass and divides by it again


def acceleration(position, mass=DEFAULT_MASS, *, forces=None, times=None):
    """Accelerations (m/s^2) at positions of shape (..., 3) in metres, or at full states of shape
    (..., 6) (m, m/s), as an array of shape (..., 3). ``forces`` is a ``morvantic.forces.Bound``
    (a model on a run's dates, as ``Trajectory.forces`` holds it) or None for the library's own
    model; ``times`` are seconds from that run's start (default 0), broadcast against the states."""
    position = np.ascontiguousarray(position, dtype=np.float64)
    width = position.shape[-1:]
    if width not in ((3,), (6,)):
        raise ValueError(f"position must have shape (..., 3) or (..., 6), got {position.shape}")
    states = position if width == (6,) else np.concatenate((position, np.zeros_like(position)), axis=-1)
    states = np.ascontiguousarray(states)
    out = np.empty(states.shape[:-1] + (3,))
    count = states.size // 6
    handle = ffi.NULL if forces is None else forces.handle
    # The model of a run back in time is read in s = -t: a(t, r, v) is its value at (-t, r, -v).
    backward = handle != ffi.NULL and forces.span < 0.0
    if backward:
        states = states.copy()
        states[..., 3:] = -states[..., 3:]
    at = ffi.NULL
    if times is not None:
        times = np.broadcast_to(np.asarray(times, dtype=np.float64), states.shape[:-1])
        times = np.ascontiguousarray(-times if backward else times)
        at = ffi.from_buffer("double[]", times)
    if count:
        lib.morvantic_accelerations(handle, count, at, ffi.from_buffer("double[]", states), float(mass),
                                    ffi.from_buffer("double[]", out, require_writable=True))
    return out


def acceleration_at(x, y, z, mass=DEFAULT_MASS):
    """The acceleration of the library's own model at one position, as three floats."""
    out = ffi.new("double[3]")
    lib.morvantic_accelerations(ffi.NULL, 1, ffi.NULL, [x, y, z, 0.0, 0.0, 0.0], mass, out)
    return out[0], out[1], out[2]
