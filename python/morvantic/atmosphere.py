"""Densities of the atmosphere models, from the compiled library, over arrays.

``ATMOSPHERES`` lists the models by name (the library's own list): "exponential" (Vallado's
piecewise table, from the ground), "harris-priester" (Montenbruck and Gill's table with the
diurnal bulge, 100 to 1000 km, zero above) and "nrlmsise00" (Picone et al. 2002, from the
ground). ``density(model, epochs, positions)`` evaluates one:

>>> import numpy as np
>>> from morvantic.atmosphere import density
>>> rho = density("exponential", "2024-03-01T00:00:00", [6778137.0, 0.0, 0.0], frame="ITRF")
>>> float(np.round(rho * 1e12, 3))   # kg/m^3, at 400 km
3.725
"""

import math
from dataclasses import dataclass

import erfa
import numpy as np

from ._checks import real_number, text
from ._engine import ffi, lib
from .epochs import Epoch
from .frames import convert, frame_name, geodetic_from_itrf
from .space_weather import COLUMNS, day_and_seconds, space_weather

__all__ = ["ATMOSPHERES", "DEFAULT_EXPONENT", "Atmosphere", "density"]

DEFAULT_EXPONENT = 4.0  # Harris-Priester's cosine exponent when none is given


@dataclass(frozen=True)
class Atmosphere:
    name: str
    index: int
    floor: float  # m, the lowest geodetic height the model describes


ATMOSPHERES = {a.name: a for a in (
    Atmosphere(ffi.string(lib.morvantic_atmosphere_name(i)).decode(), i, lib.morvantic_atmosphere_floor(i))
    for i in range(lib.morvantic_atmosphere_count()))}


def atmosphere(model):
    """The model of a name (any case; "harris_priester" for "harris-priester"), or ValueError."""
    name = text("model", model).strip().lower().replace("_", "-")
    if name not in ATMOSPHERES:
        raise ValueError(f"model must be one of {', '.join(map(repr, ATMOSPHERES))}, got {model!r}")
    return ATMOSPHERES[name]


def exponent(n):
    """A Harris-Priester cosine exponent: a number above 0 and at most 64."""
    x = real_number("n", n)
    if not 0.0 < x <= 64.0:
        raise ValueError(f"n must be a number above 0 and at most 64, got {x!r}")
    return x


def sun_positions(epochs):
    """The Sun's geometric geocentric positions (m, (n, 3)) in the GCRF at the epochs."""
    tt = epochs.tt
    heliocentric = erfa.epv00(np.ravel(tt.jd1), np.ravel(tt.jd2))[0]  # TT for TDB: 2 ms, a few metres of the Sun
    return -heliocentric["p"] * erfa.DAU


def density(model, epochs, positions, *, frame="GCRF", space_weather_source=None, f107=None, f107a=None, ap=None,
            n=DEFAULT_EXPONENT, ap_history=False, earth_orientation="auto"):
    """The density (kg/m^3) of ``model`` at ``positions`` ((..., 3) m, in ``frame``: GCRF,
    EME2000 or ITRF) and ``epochs`` (one, or one per position), as an array of the positions'
    shape less its last axis.

    Space weather (nrlmsise00): ``space_weather_source`` (a morvantic.space_weather source,
    "celestrak" or a CSV path) or the constants ``f107``, ``f107a`` and ``ap`` (defaults 150,
    150 and 4); ``ap_history=True`` uses the 3-hourly Ap (the storm-time form). ``n`` is the
    Harris-Priester cosine exponent. A position below the model's floor, or not finite, is a
    ValueError naming it."""
    chosen = atmosphere(model)
    xyz = np.array(positions, dtype=np.float64)
    if xyz.shape[-1:] != (3,):
        raise ValueError(f"positions must have shape (..., 3), got {xyz.shape}")
    shape = xyz.shape[:-1]
    flat = xyz.reshape(-1, 3)
    count = len(flat)
    if not np.isfinite(flat).all():
        raise ValueError(f"positions[{int(np.argmin(np.isfinite(flat).all(axis=1)))}] is not finite")
    epochs = Epoch(epochs, name="epochs")
    if epochs.shape not in ((), (count,)) and not (epochs.shape == shape):
        raise ValueError(f"epochs must be one epoch or one per position: {epochs.shape} for {count} positions")
    each = epochs + np.zeros(count) if epochs.shape == () else Epoch._of(np.ravel(epochs.jd1), np.ravel(epochs.jd2),
                                                                          epochs.scale)
    frame = frame_name(frame)
    hp = chosen.name == "harris-priester"
    msis = chosen.name == "nrlmsise00"
    n = exponent(n) if hp else DEFAULT_EXPONENT
    weather_source = space_weather(space_weather_source, f107=f107, f107a=f107a, ap=ap)
    out = np.empty(count)
    if not count:
        return out.reshape(shape)
    fixed = flat if frame == "ITRF" else convert(np.hstack((flat, np.zeros_like(flat))), each, "ITRF", source=frame,
                                                 earth_orientation=earth_orientation).position
    fixed = np.ascontiguousarray(fixed)
    sun = times = weather = None
    if hp:
        sun_gcrf = sun_positions(each)
        sun = np.ascontiguousarray(convert(np.hstack((sun_gcrf, np.zeros_like(sun_gcrf))), each, "ITRF",
                                           earth_orientation=earth_orientation).position)
    if msis:
        times = np.ascontiguousarray(day_and_seconds(each))
        weather = np.ascontiguousarray(weather_source.weather(each), dtype=np.float64)
        assert weather.shape == (count, COLUMNS)
    buffer = lambda a: ffi.NULL if a is None else ffi.from_buffer("double[]", a)  # noqa: E731
    missing = lib.morvantic_density(chosen.index, count, buffer(fixed), buffer(sun), buffer(times), buffer(weather),
                                    n, int(bool(ap_history)), ffi.from_buffer("double[]", out, require_writable=True))
    if missing < 0:
        raise ValueError(f"the library refused the {chosen.name} evaluation")
    if missing:
        first = int(np.argmax(np.isnan(out)))
        height = float(geodetic_from_itrf(fixed[first]).height)
        if height < chosen.floor or not math.isfinite(height):
            raise ValueError(f"positions[{first}] is below the {chosen.name} model's floor, a geodetic height of "
                             f"{chosen.floor:,.0f} m: {height:,.0f} m")
        raise ValueError(f"positions[{first}]: the {chosen.name} model has no density there for the space weather "
                         f"{weather[first, :3].tolist()} (F10.7, its mean, Ap): outside what it was fitted to")
    return out.reshape(shape)
