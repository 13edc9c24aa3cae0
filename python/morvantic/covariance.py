"""Covariance of the state: checked on input, carried along by the state-transition matrices,
and turned into the other frames.

A covariance is a 6x6 matrix over (x, y, z, vx, vy, vz) in m^2, m^2/s and m^2/s^2. Along a
trajectory it is P(t) = Phi(t, t0) P0 Phi(t, t0)^T, with Phi the state-transition matrix of the
propagation. In another frame it is J P J^T, with J the 6x6 Jacobian of the map from GCRF
states to that frame's states at the epoch: for the inertial and Earth-fixed frames the map is
linear in the state, so J is the map of the six unit states (the ITRF's velocities carry the
-omega x r of the Earth's rotation, and so does J); for RTN it is the Jacobian of
``morvantic.relative.rtn`` with the reference held fixed (the reference is the trajectory
itself unless another is given), whose velocity rows carry the axes' turning, -w x dr.

Every product is formed as (M + M^T) / 2 at the end, so every covariance here is symmetric to
the last bit.

Tolerances of ``check``: P0 is symmetric when |P_ij - P_ji| <= 1e-9 sqrt(P_ii P_jj), and
positive semi-definite when the smallest eigenvalue of its correlation matrix
P_ij / sqrt(P_ii P_jj) is at least -1e-9 (a zero variance needs its row and column zero).
The correlation scale makes the test blind to the units: metres and metres per second differ
by orders of magnitude in one matrix.
"""

import collections

import numpy as np

from .frames import FRAMES, RELATIVE, convert, frame_name

__all__ = ["COVARIANCE_COLUMNS", "Sigma", "check", "from_sigmas", "in_frame", "propagated", "read", "sigma",
           "to_gcrf", "upper"]

SYMMETRY_TOLERANCE = 1e-9
DEFINITE_TOLERANCE = 1e-9
_UPPER = np.triu_indices(6)
# The upper triangle, row by row: the columns of the tabular formats.
COVARIANCE_COLUMNS = tuple(f"cov_{i}{j}" for i, j in zip(*_UPPER))

Sigma = collections.namedtuple("Sigma", "frame t position velocity")
Sigma.__doc__ = ("1-sigma uncertainties along the axes of ``frame`` at elapsed seconds ``t``: ``position`` (n, 3) in m "
                 "and ``velocity`` (n, 3) in m/s; in RTN the columns are radial, along-track and cross-track.")


def symmetric(matrices):
    """(M + M^T) / 2 of (..., 6, 6) matrices: symmetric to the last bit, as a + b == b + a."""
    return (matrices + np.swapaxes(matrices, -1, -2)) * 0.5


def _sandwich(left, middle):
    """left middle left^T, symmetric to the last bit."""
    return symmetric(left @ middle @ np.swapaxes(left, -1, -2))


def check(value, name="covariance"):
    """``value`` as a (6, 6) float64 covariance, made exactly symmetric; ValueError (TypeError for
    what is no array of numbers) naming ``name`` when it is not 6x6, not finite, not symmetric or
    not positive semi-definite within the module's tolerances."""
    try:
        matrix = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a 6x6 array of numbers, got {type(value).__name__}") from None
    if matrix.shape != (6, 6):
        raise ValueError(f"{name} must be a 6x6 matrix (x, y, z, vx, vy, vz), got shape {matrix.shape}")
    if not np.isfinite(matrix).all():
        raise ValueError(f"{name} must be finite, got {np.count_nonzero(~np.isfinite(matrix))} NaN or infinite "
                         f"entries")
    variances = np.diag(matrix).copy()
    if (variances < 0.0).any():
        k = int(np.flatnonzero(variances < 0.0)[0])
        raise ValueError(f"{name} is not positive semi-definite: its variance [{k}][{k}] = {variances[k]!r} is "
                         f"negative")
    scale = np.sqrt(variances)
    bound = SYMMETRY_TOLERANCE * np.outer(scale, scale)
    asymmetry = np.abs(matrix - matrix.T)
    if (asymmetry > bound).any():
        i, j = map(int, np.argwhere(asymmetry > bound)[0])
        raise ValueError(f"{name} is not symmetric: [{i}][{j}] = {matrix[i, j]!r} but [{j}][{i}] = {matrix[j, i]!r} "
                         f"(tolerance {SYMMETRY_TOLERANCE:g} of sqrt of the variances' product)")
    matrix = symmetric(matrix)
    zero = variances == 0.0
    if (matrix[zero] != 0.0).any():
        k = int(np.flatnonzero(zero)[np.flatnonzero((matrix[zero] != 0.0).any(axis=1))[0]])
        raise ValueError(f"{name} is not positive semi-definite: variance [{k}][{k}] is zero but its row is not")
    keep = ~zero
    if keep.any():
        correlation = matrix[np.ix_(keep, keep)] / np.outer(scale[keep], scale[keep])
        lowest = float(np.linalg.eigvalsh(correlation)[0])
        if lowest < -DEFINITE_TOLERANCE:
            raise ValueError(f"{name} is not positive semi-definite: its correlation matrix has the eigenvalue "
                             f"{lowest:.3g} (tolerance {-DEFINITE_TOLERANCE:g})")
    return matrix


def from_sigmas(position, velocity):
    """The diagonal covariance of 1-sigma ``position`` (m) and ``velocity`` (m/s) uncertainties,
    each one number for the three axes or three numbers."""
    sigmas = []
    for name, value in (("sigma_position", position), ("sigma_velocity", velocity)):
        each = np.broadcast_to(np.asarray(value, dtype=np.float64), (3,)) if np.ndim(value) == 0 else \
            np.asarray(value, dtype=np.float64)
        if each.shape != (3,) or not (np.isfinite(each).all() and (each >= 0.0).all()):
            raise ValueError(f"{name} must be one or three finite numbers >= 0, got {value!r}")
        sigmas.append(each)
    return np.diag(np.concatenate(sigmas) ** 2)


def _skew(w):
    """(n, 3, 3) matrices [w]x with [w]x d = w x d."""
    zero = np.zeros(len(w))
    return np.stack((np.stack((zero, -w[:, 2], w[:, 1]), axis=1),
                     np.stack((w[:, 2], zero, -w[:, 0]), axis=1),
                     np.stack((-w[:, 1], w[:, 0], zero), axis=1)), axis=1)


def rtn_jacobian(reference, inverse=False):
    """(n, 6, 6) Jacobians of ``morvantic.relative.rtn`` with respect to the state at the reference
    states (n, 6) (or of its inverse, from RTN to GCRF)."""
    from .relative import rtn_axes

    reference = np.asarray(reference, dtype=np.float64)
    if not (np.isfinite(reference).all() and np.all(np.linalg.norm(np.cross(reference[:, :3], reference[:, 3:]),
                                                                   axis=1) > 0.0)):
        raise ValueError("the reference orbit must be finite, with r and v not parallel (RTN axes undefined)")
    axes = rtn_axes(reference)
    r, v = reference[:, :3], reference[:, 3:]
    rate = np.cross(r, v) / np.einsum("ij,ij->i", r, r)[:, None]
    jacobian = np.zeros((len(reference), 6, 6))
    if inverse:
        turned = np.swapaxes(axes, 1, 2)
        jacobian[:, :3, :3] = jacobian[:, 3:, 3:] = turned
        jacobian[:, 3:, :3] = _skew(rate) @ turned
    else:
        jacobian[:, :3, :3] = jacobian[:, 3:, 3:] = axes
        jacobian[:, 3:, :3] = -axes @ _skew(rate)
    return jacobian


def _linear_jacobian(epochs, frame, source, earth_orientation):
    """(n, 6, 6) Jacobians of the linear map from ``source`` states to ``frame`` states at ``epochs``
    (an Epoch of n, or one): the map of each unit state, in one conversion of 6n states."""
    n = len(epochs) if epochs.shape else 1
    units = np.tile(np.eye(6), (n, 1))  # state k of epoch i at row 6 i + k
    each = epochs[np.repeat(np.arange(n), 6)] if epochs.shape else epochs + np.zeros(6)
    converted = convert(units, each, frame, source=source, earth_orientation=earth_orientation)
    return np.swapaxes(converted.y.reshape(n, 6, 6), 1, 2), converted.metadata


def jacobian(states, epochs, frame, *, earth_orientation="auto", reference=None):
    """(n, 6, 6) Jacobians of the map from GCRF ``states`` (n, 6) at ``epochs`` to ``frame``, and
    the conversion's metadata. RTN's reference is ``reference`` (n, 6), or the states themselves."""
    frame = frame_name(frame)
    if frame in RELATIVE:
        return rtn_jacobian(states if reference is None else reference), {}
    return _linear_jacobian(epochs, frame, "GCRF", earth_orientation)


def in_frame(covariances, states, epochs, frame, *, earth_orientation="auto", reference=None):
    """GCRF ``covariances`` (n, 6, 6) of ``states`` (n, 6) at ``epochs`` in ``frame``."""
    if frame_name(frame) == "GCRF":
        return covariances
    return _sandwich(jacobian(states, epochs, frame, earth_orientation=earth_orientation, reference=reference)[0],
                     covariances)


def to_gcrf(covariance, state, epoch, frame, *, earth_orientation="auto", name="covariance"):
    """A checked covariance given in ``frame`` of ``state`` (6,) at ``epoch``, in GCRF."""
    matrix = check(covariance, name)
    frame = frame_name(frame, "covariance_frame")
    if frame == "GCRF":
        return matrix
    if frame in RELATIVE:
        back = rtn_jacobian(np.asarray(state, dtype=np.float64).reshape(1, 6), inverse=True)
    else:
        from .epochs import Epoch

        epoch = epoch if isinstance(epoch, Epoch) else Epoch(epoch, name="start")
        back = _linear_jacobian(epoch, "GCRF", frame, earth_orientation)[0]
    return _sandwich(back, matrix[None])[0]


def propagated(stm, initial):
    """Phi P0 Phi^T for state-transition matrices ``stm`` (n, 6, 6) and a GCRF ``initial`` (6, 6)."""
    return _sandwich(np.asarray(stm, dtype=np.float64), initial)


def sigma(covariances, t, frame):
    """The ``Sigma`` of ``covariances`` (n, 6, 6) at ``t``: the square roots of their diagonals
    (a rounding below zero, from a singular covariance, counts as zero)."""
    deviations = np.sqrt(np.maximum(np.diagonal(covariances, axis1=-2, axis2=-1), 0.0))
    return Sigma(frame, np.asarray(t), deviations[..., :3], deviations[..., 3:])


def upper(covariances):
    """The upper triangles (n, 21) of ``covariances`` (n, 6, 6), in the order of ``COVARIANCE_COLUMNS``."""
    return covariances[..., _UPPER[0], _UPPER[1]]


def read(path):
    """A 6x6 covariance from a file: CSV of six rows of six numbers (a header row of names is
    skipped; ',' or blanks between the numbers), or JSON holding the 6x6 array itself or under
    "covariance", optionally with "frame" (returned beside it; None where the file names none).
    The matrix is not checked here: ``check`` names what is wrong with it."""
    import json

    with open(path, encoding="utf-8") as source:
        text = source.read()
    stripped = text.lstrip()
    if stripped.startswith(("{", "[")):
        try:
            value = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path}: not valid JSON ({exc})") from None
        frame = None
        if isinstance(value, dict):
            if "covariance" not in value:
                raise ValueError(f"{path}: a JSON object needs the key \"covariance\" (a 6x6 array)")
            frame = value.get("frame")
            if frame is not None and not isinstance(frame, str):
                raise ValueError(f"{path}: \"frame\" must be a frame name, one of {', '.join(FRAMES)}")
            value = value["covariance"]
        return value, frame
    rows = []
    for number, line in enumerate(text.splitlines(), 1):
        cells = [cell for cell in line.replace(",", " ").split()]
        if not cells or line.lstrip().startswith("#"):
            continue
        try:
            rows.append([float(cell) for cell in cells])
        except ValueError:
            if rows:
                raise ValueError(f"{path}, line {number}: not a row of numbers: {line.strip()!r}") from None
            continue  # a header
    if len(rows) != 6 or any(len(row) != 6 for row in rows):
        raise ValueError(f"{path}: a covariance file needs six rows of six numbers, got "
                         f"{[len(row) for row in rows]}")
    return rows, None


def require_method(method, name="covariance"):
    """ValueError naming ``method`` (a name) where it cannot integrate the state-transition matrix."""
    from ._variational import integrates
    from .methods import METHODS

    entry = METHODS.get(method) if isinstance(method, str) else None
    if entry is not None and not integrates(entry):
        raise ValueError(f"{name}= needs the state-transition matrix, which the {method!r} method cannot "
                         f"integrate")


def frame_of(frame):
    """``frame`` as the name of a frame a covariance may be given in (``FRAMES``)."""
    return frame_name(frame, "covariance_frame")


def initial(value, frame, state, epoch, method, name="covariance"):
    """The GCRF covariance at the start of a run of ``method`` from ``state`` at ``epoch`` (an Epoch,
    or a TT Julian date) for ``value`` given in ``frame``, every argument checked."""
    require_method(method, name)
    return to_gcrf(value, state, epoch, frame, name=name)


def per_state(value, count, name="covariance"):
    """``value`` as one covariance a state: a 6x6 for all ``count`` of them, or ``count`` of them."""
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a 6x6 array or one 6x6 array a state, got {type(value).__name__}") from None
    if array.ndim == 3:
        if len(array) != count:
            raise ValueError(f"{name}: got {len(array)} covariances for {count} states")
        return list(array)
    return [value] * count


def name_of(given, k):
    """How an error names the ``k``-th state's covariance: by its index where each has its own."""
    return f"covariance[{k}]" if np.ndim(given) == 3 else "covariance"


def nth(start, k, count):
    """The start epoch of the ``k``-th of ``count`` states: ``start`` itself, or its k-th where it
    holds one a state (a list, an array or an array Epoch)."""
    from .epochs import Epoch

    if isinstance(start, Epoch):
        return start[k] if start.shape else start
    if isinstance(start, (list, np.ndarray)) and np.ndim(start) >= 1 and len(start) == count:
        return start[k]
    return start


def attached(trajectory, start):
    """``trajectory`` (from a run with ``stm=True``) with its ``covariance``, Phi ``start`` Phi^T."""
    from .trajectory import _frozen

    object.__setattr__(trajectory, "covariance", _frozen(propagated(trajectory.stm, start)))
    return trajectory


# An OEM's epochs are written to the microsecond: a point that close to one of the trajectory's
# own takes its covariance, which changes by far less than its rounding over so short a time.
_NEAR = 1e-6  # s


def sampled(trajectory, times=None):
    """The GCRF covariances (..., 6, 6) of ``trajectory`` at its points (``times`` None) or at elapsed
    seconds ``times``."""
    if times is None:
        return trajectory.covariance
    t = np.asarray(trajectory.elapsed(times), dtype=np.float64)
    own = trajectory.t
    at = np.clip(np.searchsorted(own, t), 0, len(own) - 1)
    if (own[at] == t).all():  # the points themselves: their covariance as it is held
        return trajectory.covariance[at]
    if getattr(trajectory, "stm", None) is not None:
        # Phi from the same dense output as the states; Phi(t0, t0) = I keeps P0's bits in covariance[0].
        return propagated(trajectory.sample_stm(t), trajectory.covariance[0])
    nearest = np.clip(np.searchsorted(own, t), 1, max(len(own) - 1, 1))
    if len(own) > 1:
        nearest = np.where(np.abs(own[nearest - 1] - t) <= np.abs(own[nearest] - t), nearest - 1, nearest)
    else:
        nearest = np.zeros(t.shape, dtype=np.int64)
    if (np.abs(own[nearest] - t) <= _NEAR).all():
        return trajectory.covariance[nearest]
    raise ValueError("the covariance between the trajectory's points needs its state-transition matrices "
                     "sampled there: give times at its points, or propagate with every= at the cadence wanted")
