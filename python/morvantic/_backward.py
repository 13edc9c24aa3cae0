"""Runs back in time, as the engine makes them: a backward run from the start is a forward run in
s = -t of the state (r, -v) under the model read in reversed time (``morvantic_model_open_reversed``),
so that every stepper, its dense output and its events run unchanged. The engine hands back t, jd
and v as they are in time; what the package does again with a backward trajectory's points
(sampling its dense output) goes through the same change of variable, so that it meets the
polynomials the run sampled with."""

import numpy as np

from . import _sampling


def in_reversed_time(t, y):
    """(s, states in s) of points at t: s = -t, the velocity negated."""
    flipped = np.array(y, dtype=np.float64)
    flipped[..., 3:] = -flipped[..., 3:]
    return -np.asarray(t, dtype=np.float64), flipped


def sample(t, y, times, model):
    """States at ``times`` on a trajectory whose points ``t`` decrease, from the dense output of
    its run in reversed time."""
    s, w = in_reversed_time(t, y)
    out = _sampling.sample(s, w, -np.asarray(times, dtype=np.float64), model)
    out[..., 3:] = -out[..., 3:]
    return out


def matrices_in_time(phi):
    """State-transition matrices (..., 6, 6 + p) of a run in s, of Y = D y with D = diag(1, 1, 1,
    -1, -1, -1), as those of y in t: D Phi D, and D dY/dp for the parameters' columns."""
    out = np.array(phi, dtype=np.float64)
    out[..., 3:, :] = 0.0 - out[..., 3:, :]  # 0.0 - x: a zero stays +0
    out[..., :, 3:6] = 0.0 - out[..., :, 3:6]
    return out
