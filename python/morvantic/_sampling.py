"""States between a trajectory's points, from the engine's dense output (``engine/sample.cpp``):
the degree-9 Hermite polynomial through the positions and their first four derivatives at the
two points around each time, the same polynomial that samples a run while it goes."""

import numpy as np

from ._engine import ffi, lib


def sample(t, y, times, model=ffi.NULL):
    """States (..., 6) at ``times`` (any shape) from points ``t`` (n,) and ``y`` (n, 6) under the
    engine's ``model`` (ffi.NULL: the library's own)."""
    t = np.ascontiguousarray(t, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    flat = np.ascontiguousarray(times, dtype=np.float64).reshape(-1)
    out = np.empty((flat.size, 6))
    if flat.size:
        lib.morvantic_sample(model, len(t), ffi.from_buffer("double[]", t), ffi.from_buffer("double[]", y), flat.size,
                             ffi.from_buffer("double[]", flat), ffi.from_buffer("double[]", out, require_writable=True))
    return out.reshape(np.shape(times) + (6,))
