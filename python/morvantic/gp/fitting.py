"""Mean elements that reproduce a trajectory under SGP4: ``fit``, a differential correction.

The trajectory's positions at the fit's times, turned into TEME, are the observations. The
unknowns are SGP4's mean motion, the inclination and node, and (e cos w, e sin w, M + w), which
stay well defined for a near-circular orbit, plus B* where asked. They start from the
osculating elements of the first state, and each Gauss-Newton step takes its Jacobian by
finite differences: the element set and its perturbed copies go through one ``SatrecArray``
call over every time. Iterations stop when a step improves the residual RMS by less than a
relative 1e-6 (``converged``). The result is written as a TLE and read back, so the RMS
reported is that of the element set as published, rounded to the TLE's digits.
"""

import dataclasses
import math

import numpy as np
from sgp4.api import WGS72, Satrec, SatrecArray
from sgp4.exporter import export_tle

from ..errors import PropagationError
from ..trajectory import Trajectory
from .catalogue import Entry, read

__all__ = ["Fit", "fit"]

_MU_WGS72 = 398600.8  # km^3/s^2, the constants the element sets are fitted with
_EPOCH_1950 = 2433281.5  # SGP4's day 0, 1949-12-31 00:00 UTC
_STEPS = np.array([1e-9, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-6])  # of each unknown, for the Jacobian


@dataclasses.dataclass(frozen=True)
class Fit:
    """``entry`` (an ``Entry`` of the fitted TLE, ``entry.tle_lines()`` its two lines), ``rms``
    (m, of the position residuals of that TLE), ``iterations``, ``converged``, ``residuals``
    ((n, 3) m, TEME, SGP4 minus trajectory) at ``times`` (s from the trajectory's start)."""

    entry: Entry
    rms: float
    iterations: int
    converged: bool
    times: np.ndarray
    residuals: np.ndarray


def _satrec(x, epoch_days, satnum, with_bstar):
    n, h, k, inclination, node, longitude = x[:6]
    bstar = x[6] if with_bstar else 0.0
    e = math.hypot(h, k)
    argp = math.atan2(k, h) if e > 0 else 0.0
    satrec = Satrec()
    satrec.sgp4init(WGS72, "i", satnum, epoch_days, bstar, 0.0, 0.0, e, argp % (2 * math.pi), inclination,
                    (longitude - argp) % (2 * math.pi), n, node % (2 * math.pi))
    return satrec


def _positions(satrecs, utc1, utc2):
    errors, r, _ = SatrecArray(satrecs).sgp4(utc1, utc2)
    return errors, r  # km


def _start(state):
    """The unknowns from an osculating TEME state (m, m/s): the Kozai mean motion from its
    semi-major axis, its angles."""
    from ..elements import elements_from_state

    a, e, i, raan, argp, nu = elements_from_state(np.asarray(state, dtype=np.float64))
    a_km = a / 1000.0
    n = math.sqrt(_MU_WGS72 / a_km ** 3) * 60.0  # rad/min
    big_e = 2 * math.atan2(math.sqrt(1 - e) * math.sin(nu / 2), math.sqrt(1 + e) * math.cos(nu / 2))
    mean = big_e - e * math.sin(big_e)
    return np.array([n, e * math.cos(argp), e * math.sin(argp), i, raan, argp + mean])


def fit(trajectory, *, times=None, every=600.0, bstar=False, catalog_number=99999, international_designator="",
        name=None, max_iterations=20):
    """The element set (a TLE, epoch at the trajectory's start) whose SGP4 positions best match
    ``trajectory``'s in the least-squares sense, at ``times`` (s from its start; default every
    ``every`` seconds over its span and its end). ``bstar=True`` fits B* too (else 0: a
    trajectory without drag). A ``Fit`` with the RMS; ValueError for a trajectory too short to fit."""
    if not isinstance(trajectory, Trajectory):
        raise TypeError(f"trajectory must be a morvantic Trajectory, got {type(trajectory).__name__}")
    span = float(trajectory.t[-1])
    if times is None:
        times = np.arange(0.0, span, float(every))
        times = np.append(times, span) if span > 0 else times
    times = np.asarray(times, dtype=np.float64)
    unknowns = 7 if bstar else 6
    if times.size * 3 < 2 * unknowns:
        raise ValueError(f"fitting {unknowns} elements needs at least {math.ceil(2 * unknowns / 3)} times, got "
                         f"{times.size}")
    observed = trajectory.in_frame("TEME", times)
    target = observed.position / 1000.0  # km
    utc = observed.epochs.utc
    utc1, utc2 = np.ravel(utc.jd1).astype(float), np.ravel(utc.jd2).astype(float)
    start = trajectory.epoch.utc
    epoch_days = (float(start.jd1) - _EPOCH_1950) + float(start.jd2)
    x = _start(trajectory.in_frame("TEME", [0.0]).y[0])
    if bstar:
        x = np.append(x, 0.0)
    steps = _STEPS[:unknowns] * np.where(np.arange(unknowns) == 0, x[0] * 1e3, 1.0)

    def residuals(candidates):
        errors, r = _positions([_satrec(c, epoch_days, catalog_number, bstar) for c in candidates], utc1, utc2)
        if errors.any():
            return None
        return (r - target[None]).reshape(len(candidates), -1)

    current = residuals([x])
    if current is None:
        raise PropagationError("SGP4 fails from the trajectory's osculating elements; no fit can start", None)
    rms = math.sqrt(np.mean(current[0] ** 2) * 3)
    converged, iterations, damping = False, 0, 0.0
    while iterations < max_iterations:
        iterations += 1
        perturbed = [x + np.eye(unknowns)[j] * steps[j] for j in range(unknowns)]
        around = residuals([x] + perturbed)
        if around is None:
            break
        jacobian = ((around[1:] - around[0]) / steps[:, None]).T
        normal = jacobian.T @ jacobian
        gradient = jacobian.T @ around[0]
        scale = np.sqrt(np.diag(normal))
        improved = False
        for _ in range(8):  # Levenberg's damping, grown until a step improves the fit
            matrix = normal / np.outer(scale, scale) + damping * np.eye(unknowns)
            delta = -np.linalg.solve(matrix, gradient / scale) / scale
            trial = residuals([x + delta])
            if trial is not None:
                trial_rms = math.sqrt(np.mean(trial[0] ** 2) * 3)
                if trial_rms <= rms:
                    improved = True
                    break
            damping = max(damping * 10.0, 1e-6)
        if not improved:
            converged = True  # no step improves: the least squares' minimum to rounding
            break
        x, change = x + delta, (rms - trial_rms) / max(rms, 1e-300)
        rms, damping = trial_rms, damping * 0.1 if damping > 1e-9 else 0.0
        if change < 1e-6:
            converged = True
            break
    satrec = _satrec(x, epoch_days, catalog_number, bstar)
    satrec.classification, satrec.intldesg = "U", international_designator[:8]
    satrec.ephtype, satrec.elnum, satrec.revnum = 0, 999, 0
    line1, line2 = export_tle(satrec)
    text = (f"{name}\n" if name else "") + f"{line1}\n{line2}\n"
    entry = read(text)[0]
    errors, r = _positions([entry.satrec()], utc1, utc2)
    if errors.any():
        raise PropagationError("the fitted element set fails in SGP4 within the span", None)
    published = (r[0] - target) * 1000.0
    rms = math.sqrt(np.mean(np.einsum("ij,ij->i", published, published)))
    return Fit(entry, rms, iterations, converged, times, published)
