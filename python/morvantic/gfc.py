"""Gravity-field models in the ICGEM format (``.gfc``), the format the International Centre for
Global Earth Models publishes every static field in.

A file is a header of ``keyword value`` lines closed by ``end_of_head``, then one line per
coefficient: ``gfc n m C S`` and, optionally, the two standard deviations. ``read_gfc`` takes
any such file a user gives and returns a ``GravityModel``: the fully normalised coefficients
packed by degree (index ``n (n + 1) / 2 + m``), the model's own mu and radius, and its tide
system as the file states it. A file that cannot be such a model is refused with a
``GfcError`` (a ``ValueError``) naming the file and the line: a malformed or truncated line, a
missing ``earth_gravity_constant`` or ``radius``, coefficients beyond ``max_degree`` or fewer
than it declares, time-variable terms, or unnormalised coefficients.
"""

import math
import os
import re
from dataclasses import dataclass, field
from typing import Mapping

import numpy as np

__all__ = ["GfcError", "GravityModel", "TIDE_SYSTEMS", "packed_index", "read_gfc"]

# The permanent-tide conventions a field's C20 may follow, in the order of the engine's codes.
TIDE_SYSTEMS = ("unknown", "tide_free", "zero_tide", "mean_tide")
_TIME_VARIABLE = ("gfct", "trnd", "dot", "acos", "asin")
_FORTRAN_EXPONENT = re.compile(r"[dD]")


class GfcError(ValueError):
    """A file that is not a gravity-field model in the ICGEM format; the message names the
    file and, where there is one, the line."""


def packed_index(n, m):
    return n * (n + 1) // 2 + m


@dataclass(frozen=True)
class GravityModel:
    """A static gravity field: fully normalised coefficients ``c`` and ``s`` of every degree up
    to ``degree``, packed by degree, and what they need to be a field."""

    name: str
    mu: float  # m^3/s^2
    radius: float  # m
    degree: int
    tide_system: str  # one of TIDE_SYSTEMS
    c: np.ndarray = field(repr=False)
    s: np.ndarray = field(repr=False)
    source: str = ""  # where the coefficients came from
    header: Mapping[str, str] = field(default_factory=dict, repr=False)

    def __post_init__(self):
        # Checked here so that every model, read or made by hand, is one the engine can hold.
        if isinstance(self.degree, bool) or not isinstance(self.degree, (int, np.integer)) or self.degree < 0:
            raise ValueError(f"a model's degree must be a whole number at least 0, got {self.degree!r}")
        for name in ("mu", "radius"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)) \
                    or not (math.isfinite(value) and value > 0):
                raise ValueError(f"a model's {name} must be a positive finite number, got {value!r}")
        if self.tide_system not in TIDE_SYSTEMS:
            raise ValueError(f"a model's tide_system must be one of {', '.join(TIDE_SYSTEMS)}, got {self.tide_system!r}")
        size = packed_index(self.degree, self.degree) + 1
        for name in ("c", "s"):
            array = np.asarray(getattr(self, name))
            if array.shape != (size,) or array.dtype.kind not in "fiu":
                raise ValueError(f"a model's {name} must hold the {size} numbers of degree {self.degree}, packed by "
                                 f"degree, got shape {array.shape} of {array.dtype}")
            if array.dtype != np.float64 or array.flags.writeable:
                array = np.array(array, dtype=np.float64)
                array.setflags(write=False)
            object.__setattr__(self, name, array)
        object.__setattr__(self, "degree", int(self.degree))
        object.__setattr__(self, "mu", float(self.mu))
        object.__setattr__(self, "radius", float(self.radius))

    def coefficient(self, n, m):
        """(C, S) of degree n and order m."""
        if not 0 <= m <= n <= self.degree:
            raise ValueError(f"{self.name} has no coefficient of degree {n} and order {m} "
                             f"(degree 0 to {self.degree}, order 0 to the degree)")
        i = packed_index(n, m)
        return float(self.c[i]), float(self.s[i])


def _tide_system(stated):
    """The name in TIDE_SYSTEMS of a file's tide_system ("zero", "tide_free", "non_tidal" ...), or None."""
    word = re.sub(r"[^a-z]", "", stated.lower()).replace("tide", "").replace("system", "")
    word = {"nontidal": "free", "tidefree": "free", "": "unknown"}.get(word, word)
    return {"free": "tide_free", "zero": "zero_tide", "mean": "mean_tide", "unknown": "unknown"}.get(word)


def _number(text):
    return float(_FORTRAN_EXPONENT.sub("e", text))


def read_gfc(path):
    """The model in the ICGEM file ``path``; GfcError (a ValueError) naming the line of what is wrong."""
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise GfcError(f"cannot read the gravity field {name!r}: {error.strerror or error}") from None
    # Headers hold free text in any 8-bit encoding; keywords and numbers are ASCII.
    lines = raw.decode("latin-1").splitlines()

    def fail(number, why):
        raise GfcError(f"{name}, line {number}: {why}")

    header = {}
    where = {}
    body = None
    for number, line in enumerate(lines, 1):
        words = line.split()
        if not words:
            continue
        key = words[0].lower()
        if key == "end_of_head":
            body = number
            break
        if len(words) >= 2:  # the keywords follow the free text, so the last mention counts
            header[key] = words[1]
            where[key] = number
    if body is None:
        raise GfcError(f"{name}: no 'end_of_head' line, so not a gravity field in the ICGEM format")

    def header_number(key, meaning, positive=True):
        if key not in header:
            raise GfcError(f"{name}: the header gives no {key} ({meaning}), which the field needs")
        try:
            value = _number(header[key])
        except ValueError:
            fail(where[key], f"{key} {header[key]!r} is not a number")
        if not math.isfinite(value) or (positive and value <= 0):
            fail(where[key], f"{key} must be a positive finite number, got {header[key]!r}")
        return value

    product = header.get("product_type", "gravity_field").lower()
    if product != "gravity_field":
        fail(where["product_type"], f"product_type is {header['product_type']!r}, not gravity_field")
    mu = header_number("earth_gravity_constant", "mu, m^3/s^2")
    radius = header_number("radius", "the reference radius, m")
    declared = header_number("max_degree", "the largest degree", positive=False)
    if declared != int(declared) or declared < 0:
        fail(where["max_degree"], f"max_degree must be a whole number, got {header['max_degree']!r}")
    degree = int(declared)
    norm = header.get("norm", "fully_normalized").lower()
    if norm not in ("fully_normalized", "fully_normalised"):
        fail(where["norm"], f"norm {header['norm']!r}: only fully normalised coefficients are read")
    stated = header.get("tide_system", "unknown")
    tide = _tide_system(stated)
    if tide is None:
        fail(where["tide_system"], f"tide_system {stated!r} is none of tide_free, zero_tide, mean_tide")

    size = packed_index(degree, degree) + 1
    c = np.zeros(size)
    s = np.zeros(size)
    seen = np.zeros(size, dtype=bool)
    columns = None
    highest = -1
    last = body
    for number in range(body + 1, len(lines) + 1):
        words = lines[number - 1].split()
        if not words:
            continue
        key = words[0].lower()
        if key in _TIME_VARIABLE:
            fail(number, f"'{words[0]}' is a time-variable term; only static fields are read")
        if key != "gfc":
            fail(number, f"expected a coefficient line 'gfc n m C S', got {words[0]!r}")
        if len(words) not in (5, 7) or (columns is not None and len(words) != columns):
            what = "truncated" if columns is not None and len(words) < columns else "malformed"
            fail(number, f"{what} coefficient line: {len(words)} fields where 'gfc n m C S [sigma C sigma S]' "
                         f"{'has ' + str(columns) if columns else 'has 5 or 7'}")
        columns = len(words)
        try:
            n, m = int(words[1]), int(words[2])
            cnm, snm = _number(words[3]), _number(words[4])
            for extra in words[5:]:
                _number(extra)
        except ValueError:
            fail(number, f"malformed coefficient line: {' '.join(words[1:])!r} is not 'n m C S' in numbers")
        if not 0 <= m <= n:
            fail(number, f"degree {n} and order {m}: the order must be between 0 and the degree")
        if n > degree:
            fail(number, f"degree {n} is above the header's max_degree {degree}")
        if not (math.isfinite(cnm) and math.isfinite(snm)):
            fail(number, f"coefficient of degree {n} and order {m} is not finite")
        i = packed_index(n, m)
        if seen[i]:
            fail(number, f"a second coefficient of degree {n} and order {m}")
        seen[i] = True
        c[i], s[i] = cnm, snm
        highest = max(highest, n)
        last = number
    if highest < degree:
        raise GfcError(f"{name}: the header declares max_degree {degree} but the coefficients end at degree "
                       f"{highest} (line {last}): the file is truncated")
    c.setflags(write=False)
    s.setflags(write=False)
    return GravityModel(name=header.get("modelname", os.path.basename(name)), mu=mu, radius=radius, degree=degree,
                        tide_system=tide, c=c, s=s, source=os.path.abspath(name), header=dict(header))
