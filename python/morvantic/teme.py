"""The True Equator, Mean Equinox frame of SGP4's states, to and from the GCRF.

SGP4 gives its states in TEME: the z axis is the true pole of date (the CIP) and the x axis
the mean equinox of date projected on the true equator, so that the Earth-fixed frame without
polar motion follows from TEME by one turn about z through the Greenwich mean sidereal time of
IAU 1982 (erfa.gmst82 of UT1). The true equinox lies the equation of the equinoxes further on,
and GMST82 = GAST - (equation of the equinoxes) is the whole of it (Vallado et al. 2006,
"Revisiting Spacetrack Report #3"). From that Earth-fixed frame the package's own chain leads
to the GCRF (IAU 2006/2000A on the CIO: the Earth rotation angle, then the CIP's X, Y and s), so
TEME -> GCRF is C^T Rz(GMST82 - ERA), C the GCRS -> CIRS matrix; polar motion cancels on the
way and enters only where an Earth-fixed frame is asked for. This is astropy's TEME -> ITRS ->
GCRS, which agrees to well below a centimetre. The CIP is the IAU 2006/2000A model's, without
the observed offsets dX, dY that the package's ITRF adds (as astropy leaves them out too), so
TEME -> ITRF through the GCRF differs from polar motion times Rz(GMST82) by them.

The matrix turns slowly (the precession in right ascension, some 7e-12 rad/s); its rate, a
central difference over a minute, enters the velocities.
"""

import erfa
import numpy as np

from . import frames as _frames

__all__ = ["apply", "gcrf_to_teme", "teme_matrices", "teme_to_gcrf"]

_RATE_STEP = 60.0  # s


def _matrices(utc, tt, dut1):
    ut1, ut2 = erfa.ufunc.utcut1(utc._jd1, utc._jd2, dut1)[:2]
    angle = np.ravel(erfa.gmst82(ut1, ut2) - erfa.era00(ut1, ut2))
    x, y, s = _frames._cip(np.ravel(tt._jd1), np.ravel(tt._jd2))
    c2i = erfa.c2ixys(x, y, s)
    c, sn = np.cos(angle), np.sin(angle)
    turn = np.zeros((angle.size, 3, 3))
    turn[:, 0, 0], turn[:, 0, 1], turn[:, 1, 0], turn[:, 1, 1], turn[:, 2, 2] = c, sn, -sn, c, 1.0
    return np.matmul(np.swapaxes(c2i, -1, -2), turn)


def teme_matrices(epochs, earth_orientation="auto"):
    """(M, M', what was used) at ``epochs`` (an Epoch array): r_GCRF = M r_TEME and
    v_GCRF = M v_TEME + M' r_TEME, each (n, 3, 3)."""
    try:
        utc = epochs.utc
    except ValueError as exc:
        raise ValueError(f"TEME needs UT1, which is known here from UTC (1960 to 9999); {exc}") from None
    tt = epochs.tt
    shape = np.shape(utc._jd1)
    n = int(np.prod(shape)) if shape else 1
    dut1, _, _, used = _frames._earth_orientation(utc, earth_orientation)
    # SGP4's theory knows no observed celestial pole offsets: TEME's pole is the model's CIP, as
    # in astropy's TEME (the ITRF adds dX, dY, up to about 1 mas, 3 cm in LEO).
    used.pop("offsets", None)
    step = _RATE_STEP / 86400.0
    utc3 = type(utc)._of(np.tile(np.ravel(utc._jd1), 3),
                         np.concatenate([np.ravel(utc._jd2) + k * step for k in (0.0, -1.0, 1.0)]), "UTC")
    tt3 = type(tt)._of(np.tile(np.ravel(tt._jd1), 3),
                       np.concatenate([np.ravel(tt._jd2) + k * step for k in (0.0, -1.0, 1.0)]), "TT")
    # UT1 - UTC is held over the two minutes: its change, milliseconds a day, moves nothing here.
    now, before, after = np.split(_matrices(utc3, tt3, np.tile(np.ravel(dut1), 3)), 3)
    return now.reshape(n, 3, 3), ((after - before) / (2 * _RATE_STEP)).reshape(n, 3, 3), used


def apply(r, v, matrix, rate, out):
    """``out[..., :3] = M r``, ``out[..., 3:] = M v + M' r`` for r, v (..., n, 3), M and M' (n, 3, 3):
    the sums in one fixed order, so that one state and a catalogue's give the same bits."""
    for i in range(3):
        out[..., i] = matrix[:, i, 0] * r[..., 0] + matrix[:, i, 1] * r[..., 1] + matrix[:, i, 2] * r[..., 2]
        out[..., 3 + i] = (matrix[:, i, 0] * v[..., 0] + matrix[:, i, 1] * v[..., 1] + matrix[:, i, 2] * v[..., 2]
                           + (rate[:, i, 0] * r[..., 0] + rate[:, i, 1] * r[..., 1] + rate[:, i, 2] * r[..., 2]))
    return out


def teme_to_gcrf(y, epochs, earth_orientation="auto"):
    """(n, 6) TEME states at ``epochs`` (one per state) as GCRF states, and what was used."""
    m, rate, used = teme_matrices(epochs, earth_orientation)
    return apply(y[:, :3], y[:, 3:], m, rate, np.empty((len(y), 6))), used


def gcrf_to_teme(y, epochs, earth_orientation="auto"):
    """The inverse of ``teme_to_gcrf``: r_TEME = M^T r, v_TEME = M^T (v - M' M^T r)."""
    m, rate, used = teme_matrices(epochs, earth_orientation)
    mt = np.swapaxes(m, -1, -2)
    r = np.matmul(mt, y[:, :3, None])
    v = np.matmul(mt, y[:, 3:, None] - np.matmul(rate, r))
    return np.concatenate((r, v), axis=1)[..., 0], used
