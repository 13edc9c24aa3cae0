"""Reference frames of the states, and geodetic coordinates.

The propagation frame is Earth-centred and inertial, with z along the rotation pole of the J2
term. The package takes it as the GCRF: the precession and nutation of the pole are left out of
the force model, the usual simplification for a J2 model (the pole of date moves from the GCRF
pole by about 20 arcseconds a year). From it:

- "GCRF": the states as they are.
- "EME2000" (also "J2000"): the mean equator and equinox of J2000.0, the GCRF turned by the
  constant frame bias (erfa.bp06, about 23 milliarcseconds).
- "TEME": SGP4's True Equator, Mean Equinox frame (``morvantic.teme``), through the IAU 1982
  GMST and the package's chain from the Earth-fixed frame.
- "RTN": radial, along-track (transverse) and normal components of the states relative to a
  reference orbit's (``morvantic.relative``); ``convert(..., reference=states)``.
- "ITRF" (also "ITRS" and the realizations "ITRF93", "ITRF2000" ... "ITRF2020", whose
  millimetre differences are not modelled): Earth-fixed, through the IAU 2006/2000A
  transformation on the CIO (erfa.xys06a, era00, sp00, pom00, as astropy's GCRS to ITRS does;
  the observed celestial pole offsets dX, dY, below a milliarcsecond, are left out). Velocities
  include the Earth's rotation, v_ITRF = W (R v - omega x R r), and the far slower turning of
  the precession-nutation and polar motion matrices.

Earth orientation: UT1 - UTC and polar motion come from the IERS table finals2000A.all of the
``astropy-iers-data`` package, a dependency (Bulletin B where it has values, else Bulletin A
with its predictions, interpolated linearly; epochs outside the table take its nearest values,
with an ``EarthOrientationWarning`` once per process naming them and the table's span), and are
taken as zero where it is missing (about 0.5 s of UT1, some 250 m along the equator, and 10 m
of polar motion; warned about once per process too). Each result's ``metadata`` says which it
used.

Geodetic coordinates are on the WGS84 ellipsoid (erfa.gc2gd, refined to the last bit).
"""

import collections
import math

import erfa
import numpy as np

from ._warnings import warn_once
from .epochs import Epoch
from .errors import EarthOrientationWarning

__all__ = ["FRAMES", "FrameStates", "Geodetic", "convert", "earth_orientation_description", "frame_name",
           "geodetic_from_itrf", "itrf_from_geodetic"]

FRAMES = ("GCRF", "EME2000", "ITRF", "TEME", "RTN")
# Frames that need a reference orbit, and so are reached from the GCRF alone.
RELATIVE = ("RTN",)
_ALIASES = {"J2000": "EME2000", "ITRS": "ITRF", "ITRF-93": "ITRF", "ITRF-97": "ITRF"}
_ALIASES.update({f"ITRF{year}": "ITRF" for year in ("93", "97", "2000", "2005", "2008", "2014", "2020")})
EARTH_ORIENTATION = ("auto", "iers", "zero")
# The rate of erfa.era00, radians per second of UT1.
_EARTH_ROTATION = 2.0 * math.pi * 1.00273781191135448 / 86400.0
_ERA_J2000 = 2.0 * math.pi * 0.7790572732640  # erfa.era00 at UT1 = J2000
_RATE_STEP = 60.0  # s, of the central differences of the slowly turning matrices
_NODE_DAYS = 1.0 / 16.0  # spacing of the CIP's interpolation nodes: some 1e-14 rad of error
_ARCSEC = math.pi / 648000.0
_WGS84 = 1
_FRAME_BIAS = erfa.bp06(2451545.0, 0.0)[0]  # GCRS to the mean J2000 frame, the same at every date

Geodetic = collections.namedtuple("Geodetic", "latitude longitude height")
Geodetic.__doc__ = "Geodetic latitude and longitude in degrees (longitude in (-180, 180]) and height in metres."


def frame_name(frame, name="frame"):
    """``frame`` as one of ``FRAMES`` (any case, aliases taken), else TypeError or ValueError."""
    if not isinstance(frame, str):
        raise TypeError(f"{name} must be a frame name, one of {', '.join(FRAMES)}; got {type(frame).__name__}")
    upper = str.__str__(frame).strip().upper()
    upper = _ALIASES.get(upper, upper)
    if upper not in FRAMES:
        raise ValueError(f"{name} must be one of {', '.join(FRAMES)} (or J2000, ITRS, ITRF93 ... ITRF2020), "
                         f"got {frame!r}")
    return upper


class FrameStates:
    """States in a frame: ``frame``, ``epochs`` (an Epoch array), ``y`` (n, 6) in m and m/s with its
    views ``position`` and ``velocity``, and ``metadata`` (a dict: the transformation and the
    Earth-orientation data used). ``geodetic()`` gives the geodetic coordinates of ITRF states.
    ``covariance`` is the states' (n, 6, 6) covariance in the frame, where they have one, else None."""

    __slots__ = ("frame", "epochs", "y", "metadata", "covariance")

    def __init__(self, frame, epochs, y, metadata, covariance=None):
        y.flags.writeable = False
        self.frame, self.epochs, self.y, self.metadata = frame, epochs, y, metadata
        self.covariance = covariance

    @property
    def position(self):
        return self.y[..., :3]

    @property
    def velocity(self):
        return self.y[..., 3:]

    def __len__(self):
        return len(self.y)

    def __repr__(self):
        return f"FrameStates(frame={self.frame!r}, points={len(self.y) if self.y.ndim > 1 else 1})"

    def geodetic(self):
        """Latitude, longitude (degrees) and height above the WGS84 ellipsoid (m): ``Geodetic``."""
        if self.frame != "ITRF":
            raise ValueError(f"geodetic coordinates need Earth-fixed states; these are in {self.frame} "
                             f"(use in_frame('ITRF'))")
        return geodetic_from_itrf(self.position)


# --- Earth orientation ------------------------------------------------------------------------

def _offset(text):
    """A celestial pole offset of the table (mas) in radians, 0 where the column is blank."""
    text = text.strip()
    return float(text) * (_ARCSEC / 1000.0) if text else 0.0


class _Table:
    """UT1 - UTC (s), polar motion (rad) and the celestial pole offsets dX, dY (rad) at each MJD
    of the IERS table."""

    def __init__(self, path, version):
        mjd, dut1, xp, yp, dx, dy, predicted = [], [], [], [], [], [], None
        with open(path, encoding="ascii", errors="replace") as source:
            for line in source:
                if len(line) < 68 or not line[58:68].strip() or not line[16].strip():
                    continue  # the table's last rows hold dates only, to be filled later
                b = line[134:165] if len(line) >= 165 else ""
                bulletin_b = len(b) == 31 and b[:10].strip() and b[10:20].strip() and b[20:].strip()
                mjd.append(float(line[7:15]))
                dut1.append(float(b[20:] if bulletin_b else line[58:68]))
                xp.append(float(b[:10] if bulletin_b else line[18:27]))
                yp.append(float(b[10:20] if bulletin_b else line[37:46]))
                # dX, dY (mas): Bulletin B's where the row has them, else Bulletin A's, else 0
                # (the rows of predictions beyond the nutation's).
                offsets_b = line[165:185] if len(line) >= 185 else ""
                use_b = bulletin_b and offsets_b[:10].strip() and offsets_b[10:].strip()
                dx.append(_offset(offsets_b[:10] if use_b else line[97:106]))
                dy.append(_offset(offsets_b[10:] if use_b else line[116:125]))
                if predicted is None and not bulletin_b and "P" in (line[16], line[57]):
                    predicted = mjd[-1]
        self.mjd, self.dut1 = np.array(mjd), np.array(dut1)
        self.xp, self.yp = np.array(xp) * _ARCSEC, np.array(yp) * _ARCSEC
        self.dx, self.dy = np.array(dx), np.array(dy)
        self.description = (f"IERS finals2000A.all of astropy-iers-data {version}: UT1-UTC, polar motion and "
                            f"the celestial pole offsets dX, dY, "
                            f"Bulletin B where given, else Bulletin A, interpolated linearly; MJD "
                            f"{self.mjd[0]:.0f} to {self.mjd[-1]:.0f}"
                            + (f", predictions from MJD {predicted:.0f}" if predicted is not None else ""))

    def at(self, mjd, fraction):
        """UT1 - UTC, x_p, y_p at UTC days ``mjd`` plus ``fraction``, and how many lie outside."""
        return self._at(mjd, fraction, (self.dut1, self.xp, self.yp))

    def offsets(self, mjd, fraction):
        """dX, dY at UTC days ``mjd`` plus ``fraction``."""
        return self._at(mjd, fraction, (self.dx, self.dy))[:2]

    def _at(self, mjd, fraction, columns):
        i = np.clip(np.searchsorted(self.mjd, mjd, side="right"), 1, len(self.mjd) - 1)
        weight = np.clip((mjd - self.mjd[i - 1] + fraction) / (self.mjd[i] - self.mjd[i - 1]), 0.0, 1.0)
        values = []
        for column in columns:
            step = column[i] - column[i - 1]
            if column is self.dut1:
                step -= np.round(step)  # a leap second makes UT1 - UTC jump by a whole second
            values.append(column[i - 1] + weight * step)
        outside = int(np.count_nonzero((mjd + fraction < self.mjd[0]) | (mjd + fraction > self.mjd[-1])))
        return (*values, outside)


_TABLE = []


def _iers_table():
    """The IERS table of astropy-iers-data, read once; None when the package is not installed."""
    if not _TABLE:
        try:
            import astropy_iers_data
        except ImportError:
            _TABLE.append(None)
        else:
            version = getattr(astropy_iers_data, "__version__", "?")
            _TABLE.append(_Table(astropy_iers_data.IERS_A_FILE, version))
    return _TABLE[0]


def earth_orientation_description(source="auto"):
    """What an Earth-fixed frame uses for UT1 - UTC and polar motion with ``source``, in words."""
    table = _iers_table() if source != "zero" else None
    if table is None:
        why = "asked for" if source == "zero" else "astropy-iers-data is not installed"
        return f"none: UT1-UTC and polar motion taken as 0 ({why})"
    return table.description


def _earth_orientation(utc, source, shift=0.0):
    """(UT1 - UTC in s, x_p, y_p in rad, what was used) at the UTC epochs ``utc``, or ``shift``
    seconds after them."""
    if source not in EARTH_ORIENTATION:
        raise ValueError(f"earth_orientation must be one of {', '.join(map(repr, EARTH_ORIENTATION))}, "
                         f"got {source!r}")
    table = _iers_table() if source != "zero" else None
    if table is None:
        if source == "iers":
            raise ImportError("earth_orientation='iers' needs astropy-iers-data: pip install astropy-iers-data")
        if source == "auto" and shift == 0.0 and utc._jd1.size:
            warn_once("no table", f"Earth orientation: astropy-iers-data is not installed, so UT1-UTC and polar "
                                  f"motion are taken as 0 for the epochs {_span_words(utc)} (ITRF positions some "
                                  f"tens to hundreds of metres off, station passes milliseconds off); pip install "
                                  f"astropy-iers-data, or earth_orientation='zero' to ask for zeros; said once per "
                                  f"process", EarthOrientationWarning)
        zero = np.zeros(utc.shape)
        return zero, zero, zero, {"earth_orientation": earth_orientation_description(source)}
    day = np.floor(utc._jd1 - 2400000.5 + utc._jd2)
    fraction = (utc._jd1 - 2400000.5 - day) + utc._jd2 + shift / 86400.0
    dut1, xp, yp, outside = table.at(day, fraction)
    used = {"earth_orientation": table.description, "offsets": table.offsets(day, fraction)}
    if outside:
        used["earth_orientation_outside"] = f"{outside} epochs outside the table take its nearest values"
        if shift == 0.0:
            mjd = day + fraction
            beyond = utc[(mjd < table.mjd[0]) | (mjd > table.mjd[-1])] if utc.shape else utc
            warn_once("outside the table", f"Earth orientation: {outside} of {utc._jd1.size} epochs "
                                           f"({_span_words(beyond)}) lie outside the IERS table, which holds MJD "
                                           f"{table.mjd[0]:.0f} to {table.mjd[-1]:.0f} "
                                           f"({_mjd_words(table.mjd[0])} to {_mjd_words(table.mjd[-1])}); they take "
                                           f"its nearest values of UT1-UTC and polar motion; said once per process",
                      EarthOrientationWarning)
    return dut1, xp, yp, used


def _mjd_words(mjd):
    return Epoch((2400000.5, float(mjd)), "UTC").iso(0)[:10]


def _span_words(utc):
    """The first and last of UTC epochs, in words."""
    flat = utc[np.array([0, -1])] if utc.shape else utc
    try:
        text = flat.iso(3)
    except ValueError:
        return "outside the calendar"
    if not utc.shape:
        return f"{text} UTC"
    return f"{text[0]} UTC" if text[0] == text[1] else f"{text[0]} to {text[1]} UTC"


# --- the transformation ------------------------------------------------------------------------

def _cip(tt1, tt2):
    """The CIP's X, Y and the CIO locator s (erfa.xys06a) at TT epochs. Where the epochs outnumber
    nodes every ``_NODE_DAYS``, the nodes' values are interpolated (cubic Lagrange): the series
    costs some 50 microseconds an epoch, and its shortest terms of note have periods of days."""
    tt1, tt2 = np.ravel(tt1), np.ravel(tt2)
    if not tt1.size:
        return np.zeros(0), np.zeros(0), np.zeros(0)
    origin = np.floor(tt1.min())
    days = (tt1 - origin) + tt2
    first = (np.floor(days.min() / _NODE_DAYS) - 1.0) * _NODE_DAYS
    count = int((days.max() - first) // _NODE_DAYS) + 4
    if count >= tt1.size:
        return erfa.xys06a(tt1, tt2)
    nodes = erfa.xys06a(np.full(count, origin), first + np.arange(count) * _NODE_DAYS)
    position = (days - first) / _NODE_DAYS
    i = np.clip(np.floor(position).astype(np.int64), 1, count - 3)
    u = position - i
    weights = (-u * (u - 1.0) * (u - 2.0) / 6.0, (u + 1.0) * (u - 1.0) * (u - 2.0) / 2.0,
               -(u + 1.0) * u * (u - 2.0) / 2.0, (u + 1.0) * u * (u - 1.0) / 6.0)
    return tuple(sum(w * values[i + k - 1] for k, w in enumerate(weights)) for values in nodes)


def _rotate_z(angle, vectors, sign=1.0):
    c, s = np.cos(angle), sign * np.sin(angle)
    x, y = vectors[:, 0], vectors[:, 1]
    return np.column_stack((c * x + s * y, c * y - s * x, vectors[:, 2]))


def _earth_fixed(epochs, source):
    """Per epoch: the GCRS to CIRS matrix and its rate, the Earth rotation angle and its rate, the
    polar motion matrix and its rate, and the metadata of the Earth-orientation data used. The two slow
    rates (of the order of 1e-12 rad/s, 1e-4 m/s at geostationary distance) are central
    differences over ``_RATE_STEP``."""
    try:
        utc = epochs.utc
    except ValueError as exc:
        raise ValueError(f"ITRF needs UT1, which is known here from UTC (1960 to 9999); {exc}") from None
    tt = epochs.tt
    dut1, xp, yp, used = _earth_orientation(utc, source)
    ut1, ut2 = erfa.ufunc.utcut1(utc._jd1, utc._jd2, dut1)[:2]
    n, step = tt._jd1.size, _RATE_STEP / 86400.0
    tt1 = np.ravel(tt._jd1)
    x, y, s = _cip(np.tile(tt1, 3), np.concatenate([np.ravel(tt._jd2) + k * step for k in (0.0, -1.0, 1.0)]))
    # The observed pole: the model's X, Y plus the table's celestial pole offsets.
    offsets = used.pop("offsets", None)
    if offsets is not None:
        x = x + np.tile(np.ravel(offsets[0]), 3)
        y = y + np.tile(np.ravel(offsets[1]), 3)
    c2i, before, after = np.split(erfa.c2ixys(x, y, s), 3)
    era = np.ravel(erfa.era00(ut1, ut2))
    sp = np.ravel(erfa.sp00(tt._jd1, tt._jd2))
    pom = erfa.pom00(np.ravel(xp), np.ravel(yp), sp)
    around = [_earth_orientation(utc, source, shift)[:3] for shift in (-_RATE_STEP, _RATE_STEP)]
    pom_rate = (erfa.pom00(*map(np.ravel, around[1][1:]), sp) - erfa.pom00(*map(np.ravel, around[0][1:]), sp)) / (
        2 * _RATE_STEP)
    # UT1 runs slower or faster than the seconds of the epochs by the change of UT1 - UTC (a day
    # is longer than 86400 s by some milliseconds); a leap second's jump is left out.
    change = np.ravel(around[1][0] - around[0][0])
    spin = _EARTH_ROTATION * (1.0 + (change - np.round(change)) / (2 * _RATE_STEP))
    return (c2i.reshape(n, 3, 3), (after - before) / (2 * _RATE_STEP), era, spin, pom.reshape(n, 3, 3), pom_rate,
            used)


def _spin(r, rate):
    """-omega x r for the Earth's rotation about z at ``rate`` (rad/s)."""
    return rate[:, None] * np.column_stack((r[:, 1], -r[:, 0], np.zeros(len(r))))


def _gcrf_to_itrf(y, epochs, source):
    c2i, c2i_rate, era, spin, pom, pom_rate, used = _earth_fixed(epochs, source)
    r, v = y[:, :3], y[:, 3:]
    r_cirs = np.einsum("nij,nj->ni", c2i, r)
    v_cirs = np.einsum("nij,nj->ni", c2i, v) + np.einsum("nij,nj->ni", c2i_rate, r)
    r_tirs = _rotate_z(era, r_cirs)
    v_tirs = _rotate_z(era, v_cirs) + _spin(r_tirs, spin)
    return np.hstack((np.einsum("nij,nj->ni", pom, r_tirs),
                      np.einsum("nij,nj->ni", pom, v_tirs) + np.einsum("nij,nj->ni", pom_rate, r_tirs))), used


def _itrf_to_gcrf(y, epochs, source):
    c2i, c2i_rate, era, spin, pom, pom_rate, used = _earth_fixed(epochs, source)
    r_tirs = np.einsum("nji,nj->ni", pom, y[:, :3])
    v_tirs = np.einsum("nji,nj->ni", pom, y[:, 3:] - np.einsum("nij,nj->ni", pom_rate, r_tirs))
    r_cirs = _rotate_z(era, r_tirs, -1.0)
    v_cirs = _rotate_z(era, v_tirs - _spin(r_tirs, spin), -1.0)
    r = np.einsum("nji,nj->ni", c2i, r_cirs)
    return np.hstack((r, np.einsum("nji,nj->ni", c2i, v_cirs - np.einsum("nij,nj->ni", c2i_rate, r)))), used


def _bias(y, inverse=False):
    matrix = _FRAME_BIAS.T if inverse else _FRAME_BIAS
    return np.hstack((y[:, :3] @ matrix.T, y[:, 3:] @ matrix.T))


_STEPS = {"EME2000": "the frame bias of IAU 2006 (erfa.bp06)",
          "ITRF": "IAU 2006/2000A, CIO based (erfa.xys06a, era00, sp00, pom00), with the celestial pole "
                  "offsets dX, dY of the IERS table; velocities with the rates of every rotation",
          "TEME": "TEME through IAU 1982 GMST (erfa.gmst82) to the Earth-fixed frame without polar motion, then "
                  "IAU 2006/2000A on the CIO (era00, xys06a)",
          "RTN": "relative to the reference orbit, in its radial, transverse and normal axes"}


def convert(states, epochs, frame, *, source="GCRF", earth_orientation="auto", reference=None):
    """``states`` ((n, 6) or (6,), m and m/s) at ``epochs`` (an Epoch, or anything it takes, one per
    state or one for all) from frame ``source`` into ``frame``: a ``FrameStates``.

    ``earth_orientation`` for an Earth-fixed frame: "auto" (the IERS table when
    astropy-iers-data is installed, else zeros), "iers" (the table, ImportError without it) or
    "zero". "RTN" needs ``reference``, the reference orbit's GCRF states at the same epochs."""
    frame, source = frame_name(frame), frame_name(source, "source")
    if source in RELATIVE:
        raise ValueError(f"source {source} is relative to another orbit; states cannot be converted from it")
    if (reference is not None) != (frame in RELATIVE):
        raise ValueError(f"frame {frame} needs reference=, the reference orbit's states" if reference is None else
                         f"reference= is for the relative frames ({', '.join(RELATIVE)}), not {frame}")
    if earth_orientation not in EARTH_ORIENTATION:
        raise ValueError(f"earth_orientation must be one of {', '.join(map(repr, EARTH_ORIENTATION))}, "
                         f"got {earth_orientation!r}")
    y = np.array(states, dtype=np.float64)
    if y.shape[-1:] != (6,) or y.ndim > 2:
        raise ValueError(f"states must have shape (n, 6) or (6,), got {y.shape}")
    flat = y.reshape(-1, 6)
    epochs = epochs if isinstance(epochs, Epoch) else Epoch(epochs, name="epochs")
    if epochs.shape not in ((), (len(flat),)):
        raise ValueError(f"epochs must be one epoch or one per state: {epochs.shape} for {len(flat)} states")
    each = epochs + np.zeros(len(flat)) if epochs.shape == () else epochs
    steps = [_STEPS[f] for f in dict.fromkeys((source, frame)) if f != "GCRF" and frame != source]
    metadata = {"frame": frame, "source": source,
                "transformation": "; then ".join(steps) if steps else "none: the same frame"}
    if frame != source:
        if source == "ITRF":
            flat, used = _itrf_to_gcrf(flat, each, earth_orientation)
            metadata.update(used)
        elif source == "EME2000":
            flat = _bias(flat, inverse=True)
        elif source == "TEME":
            from .teme import teme_to_gcrf

            flat, used = teme_to_gcrf(flat, each, earth_orientation)
            metadata.update(used)
        if frame == "TEME":
            from .teme import gcrf_to_teme

            flat, used = gcrf_to_teme(flat, each, earth_orientation)
            metadata.update(used)
        elif frame == "RTN":
            from .relative import rtn

            flat = rtn(flat, np.asarray(reference, dtype=np.float64).reshape(flat.shape))
        elif frame == "ITRF":
            flat, used = _gcrf_to_itrf(flat, each, earth_orientation)
            metadata.update(used)
        elif frame == "EME2000":
            flat = _bias(flat)
    return FrameStates(frame, epochs if y.ndim == 1 or epochs.shape else each, flat.reshape(y.shape), metadata)


# --- geodetic coordinates ----------------------------------------------------------------------

def geodetic_from_itrf(positions):
    """``Geodetic`` latitude, longitude (degrees) and height (m) of ITRF positions (..., 3) in m.

    erfa.gc2gd's closed form is good to about a millimetre at geostationary heights; two Newton
    steps along the local axes bring each point to within a rounding of the position."""
    xyz = np.asarray(positions, dtype=np.float64)
    shape = xyz.shape[:-1]
    xyz = xyz.reshape(-1, 3)
    if not np.isfinite(xyz).all():
        raise ValueError("positions must be finite")
    lon, lat, height = erfa.gc2gd(_WGS84, xyz)
    a, f = erfa.eform(_WGS84)
    e2 = f * (2.0 - f)
    for _ in range(2):
        d = xyz - erfa.gd2gc(_WGS84, lon, lat, height)
        slat, clat, slon, clon = np.sin(lat), np.cos(lat), np.sin(lon), np.cos(lon)
        w = np.sqrt(1.0 - e2 * slat * slat)
        up = d[:, 0] * clat * clon + d[:, 1] * clat * slon + d[:, 2] * slat
        north = -d[:, 0] * slat * clon - d[:, 1] * slat * slon + d[:, 2] * clat
        east = -d[:, 0] * slon + d[:, 1] * clon
        height = height + up
        lat = lat + north / (a * (1.0 - e2) / (w * w * w) + height)
        across = (a / w + height) * clat
        lon = lon + np.where(np.abs(across) > 1e-3, east / np.where(across == 0.0, 1.0, across), 0.0)
    lon = np.where(lon <= -math.pi, lon + 2.0 * math.pi, np.where(lon > math.pi, lon - 2.0 * math.pi, lon))
    return Geodetic(np.degrees(lat).reshape(shape), np.degrees(lon).reshape(shape), height.reshape(shape))


def itrf_from_geodetic(latitude, longitude, height=0.0):
    """ITRF positions (..., 3) in m of geodetic latitude, longitude (degrees) and height (m) on WGS84."""
    latitude, longitude, height = np.broadcast_arrays(*(np.asarray(v, dtype=np.float64)
                                                         for v in (latitude, longitude, height)))
    xyz = erfa.gd2gc(_WGS84, np.radians(longitude).ravel(), np.radians(latitude).ravel(), height.ravel())
    return xyz.reshape(latitude.shape + (3,))
