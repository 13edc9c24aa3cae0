"""The interpolation an ephemeris file can announce: the lowest Lagrange degree whose polynomial
through the file's positions reproduces the trajectory between them, measured on the file itself.

A reader of an OEM interpolates its states with the method and degree of its header. The
measure takes up to ``_INTERVALS`` intervals spread over the file and those about its lowest
points, and for each odd degree n
the Lagrange polynomial through the n + 1 points around the interval (moved inwards at the
file's ends), evaluated at the interval's middle against the trajectory's own state there (its
dense output, in the file's frame). The degree named is the lowest whose largest error is
within ``TARGET`` metres; where none is, the one with the smallest error, and the error is said.
"""

import numpy as np

TARGET = 1e-3  # m: a millimetre, far below what a reader of an ephemeris of orbits asks of it
_DEGREES = tuple(range(1, 16, 2))
_INTERVALS = 12  # spread evenly, and _LOWEST more where the orbit is lowest (its sharpest turn)
_LOWEST = 4


def _times(ephemeris, indices):
    """The elapsed seconds of the ephemeris's points ``indices``."""
    return ephemeris.times(indices)


def _lowest(ephemeris, count):
    """The intervals about the trajectory's lowest points, where a polynomial errs most."""
    trajectory = ephemeris.trajectory
    radii = np.einsum("ij,ij->i", trajectory.position, trajectory.position)
    times = trajectory.t[np.argsort(radii)[:_LOWEST]]
    if ephemeris.every == 0.0:
        # In the order of the run: a run back in time has decreasing t.
        ordered = trajectory.t * ephemeris.direction
        where = np.searchsorted(ordered, times * ephemeris.direction, side="right") - 1
    else:
        where = np.floor(np.abs(times) / ephemeris.every)
    return np.clip(where, 0, count - 2).astype(np.float64)


def _lagrange(nodes, values, at):
    """Lagrange polynomials through m sets of nodes (m, k) and values (m, k, 3) at ``at`` (m,), in
    barycentric form (a node equal to ``at`` gives its value)."""
    offsets = nodes - at[:, None]
    differences = nodes[:, :, None] - nodes[:, None, :]
    differences[:, np.arange(nodes.shape[1]), np.arange(nodes.shape[1])] = 1.0
    weights = 1.0 / differences.prod(axis=2)
    exact = offsets == 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = weights / offsets
        result = (terms[:, :, None] * values).sum(axis=1) / terms.sum(axis=1)[:, None]
    hit = exact.any(axis=1)
    if hit.any():
        result[hit] = values[hit, np.argmax(exact[hit], axis=1)]
    return result


def measured_degree(ephemeris, frame):
    """(degree, largest position error in m at the midpoints measured), or None for fewer than
    two points."""
    count = len(ephemeris)
    if count < 2:
        return None
    degrees = [n for n in _DEGREES if n + 1 <= count] or [count - 1]
    intervals = np.unique(np.concatenate((np.linspace(0, count - 2, min(_INTERVALS, count - 1)).round(),
                                          _lowest(ephemeris, count))).astype(np.int64))
    firsts = {n: np.clip(intervals - (n - 1) // 2, 0, count - (n + 1)) for n in degrees}
    windows = {n: firsts[n][:, None] + np.arange(n + 1) for n in degrees}
    needed = np.unique(np.concatenate([w.ravel() for w in windows.values()] + [intervals, intervals + 1]))
    t_needed = _times(ephemeris, needed)
    middles = 0.5 * (t_needed[np.searchsorted(needed, intervals)] + t_needed[np.searchsorted(needed, intervals + 1)])
    both = ephemeris.states(np.concatenate((t_needed, middles)), frame)[:, :3]  # one transformation
    positions, truth = both[:len(t_needed)], both[len(t_needed):]
    errors = {}
    for n in degrees:
        rows = np.searchsorted(needed, windows[n])
        guess = _lagrange(t_needed[rows], positions[rows], middles)
        errors[n] = float(np.max(np.linalg.norm(guess - truth, axis=1)))
        if errors[n] <= TARGET:
            return n, errors[n]
    best = min(errors, key=lambda n: (errors[n], n))
    return best, errors[best]
