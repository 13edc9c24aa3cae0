"""The Earth's gravity field as a spherical-harmonic series: ``Gravity(model, degree, order)``.

The field is evaluated by the compiled engine (``model/gravity_field.h``: the normalised
Cunningham recursion, stable to any degree the engine takes and without a singularity at the
poles) in the Earth-fixed frame, from Earth-fixed positions; the coefficients are the model's
own, with its own mu and reference radius, in its own tide system (recorded, never converted).

Models come from the package or from a file: ``MODELS`` lists those the package ships (EGM96
to degree and order 120, generated from the ICGEM file by ``tools/generate_gravity_data.py``
with its provenance and checksum), and ``path=`` reads any ICGEM ``.gfc`` file
(``morvantic.gfc.read_gfc``), for instance EGM96 to degree 360.

>>> from morvantic.gravity import Gravity
>>> field = Gravity("EGM96", 4, 4)
>>> [round(a, 6) for a in field.acceleration([7.0e6, 0.0, 0.0]).tolist()]
[-8.145711, 1.8e-05, 6.1e-05]
"""

import functools
import hashlib
import importlib.resources
import json
import os
import re

import numpy as np

from . import _checks
from ._engine import ffi, lib
from .gfc import TIDE_SYSTEMS, GravityModel, packed_index, read_gfc

__all__ = ["Gravity", "MODELS", "MAX_DEGREE", "packaged_model", "parse_field"]

# The models the package ships: name -> its data file in morvantic/data.
MODELS = {"EGM96": "egm96.npz"}
MAX_DEGREE = lib.MORVANTIC_GRAVITY_MAX_DEGREE
_TIDE_CODES = {name: code for code, name in enumerate(TIDE_SYSTEMS)}
assert _TIDE_CODES["tide_free"] == lib.MORVANTIC_TIDE_FREE and _TIDE_CODES["mean_tide"] == lib.MORVANTIC_MEAN_TIDE


@functools.lru_cache(maxsize=None)
def packaged_model(name):
    """The model ``name`` of MODELS as the package ships it, its checksum verified."""
    try:
        filename = MODELS[name.upper()]
    except KeyError:
        raise ValueError(f"model must be one of {', '.join(MODELS)} or a file given as path=, got {name!r}") from None
    resource = importlib.resources.files(__package__) / "data" / filename
    with resource.open("rb") as f, np.load(f, allow_pickle=False) as stored:
        c, s = stored["c"], stored["s"]
        record = json.loads(str(stored["metadata"]))
    digest = hashlib.sha256(np.ascontiguousarray(c, "<f8").tobytes() + np.ascontiguousarray(s, "<f8").tobytes())
    if digest.hexdigest() != record["sha256"] or len(c) != packed_index(record["degree"], record["degree"]) + 1:
        raise RuntimeError(f"the package's copy of {name} ({filename}) is damaged: reinstall morvantic")
    c.setflags(write=False)
    s.setflags(write=False)
    return GravityModel(name=record["model"], mu=record["mu"], radius=record["radius"], degree=record["degree"],
                        tide_system=record["tide_system"], c=c, s=s,
                        source=f"{record['source']} (sha256 {record['source_sha256']}), shipped to degree "
                               f"{record['degree']} as morvantic/data/{filename}",
                        header=record)


class Gravity:
    """A spherical-harmonic gravity field to ``degree`` and ``order`` (``order`` defaults to the
    degree).

    ``model`` is a name of MODELS (default "EGM96") or a ``morvantic.gfc.GravityModel``;
    ``path`` reads an ICGEM ``.gfc`` file instead (``model`` then left at its default or naming
    the file's model). ``point_mass=False`` leaves the degree-0 term out, for use beside a
    separate point mass. Refused before any computation, with the cause named: a degree or
    order above the model's, an order above the degree, a degree above MAX_DEGREE, and what
    ``read_gfc`` refuses in a file.
    """

    __slots__ = ("model", "degree", "order", "point_mass", "field", "__weakref__")

    def __init__(self, model="EGM96", degree=20, order=None, path=None, *, point_mass=True):
        degree = _checks.whole_number("degree", degree)
        order = degree if order is None else _checks.whole_number("order", order)
        if not isinstance(point_mass, (bool, np.bool_)):
            raise TypeError(f"point_mass must be True or False, got {type(point_mass).__name__}")
        if degree < 0 or order < 0:
            raise ValueError(f"degree and order must be at least 0, got degree {degree} and order {order}")
        if order > degree:
            raise ValueError(f"order {order} is above degree {degree}: a field's order is at most its degree")
        if degree > MAX_DEGREE:
            raise ValueError(f"degree {degree} is above {MAX_DEGREE}, the largest the engine evaluates")
        if path is not None:
            loaded = read_gfc(path)
            if not isinstance(model, str) or model.upper() not in ("EGM96", loaded.name.upper()):
                raise ValueError(f"model {model!r} and path {str(path)!r} (model {loaded.name}) name different "
                                 "models: give one of them")
            model = loaded
        elif isinstance(model, str):
            model = packaged_model(_checks.text("model", model))
        elif not isinstance(model, GravityModel):
            raise TypeError(f"model must be a model's name or a GravityModel, got {type(model).__name__}")
        if degree > model.degree:
            hint = " (the package ships it to that degree; for more give the full .gfc file as path=)" \
                if path is None and model.name.upper() in MODELS else ""
            raise ValueError(f"degree {degree} is above {model.name}'s largest, {model.degree}{hint}")
        self.model, self.degree, self.order, self.point_mass = model, degree, order, bool(point_mass)
        c, s = np.ascontiguousarray(model.c), np.ascontiguousarray(model.s)  # float64, their size checked
        handle = lib.morvantic_gravity_field_open(model.degree, ffi.from_buffer("double[]", c),
                                                  ffi.from_buffer("double[]", s), degree, order, int(point_mass),
                                                  model.mu, model.radius, _TIDE_CODES[model.tide_system])
        if handle == ffi.NULL:  # what the checks above let through: coefficients that are not numbers, or memory
            if not (np.isfinite(c).all() and np.isfinite(s).all()):
                raise ValueError(f"{model.name} holds coefficients that are not finite numbers")
            raise MemoryError(f"no memory for the field {model.name} {degree}x{order}")
        # The field's records: 10 doubles a harmonic, for the collector's accounting.
        self.field = ffi.gc(handle, lib.morvantic_gravity_field_close, size=80 * (degree + 2) * (order + 2))

    @classmethod
    def parse(cls, text, *, point_mass=True):
        """The field a short text names, as a command line gives it (``parse_field``)."""
        return cls(**parse_field(text), point_mass=point_mass)

    def acceleration(self, positions_itrf):
        """Accelerations (m/s^2, Earth-fixed) at Earth-fixed positions of shape (..., 3) in metres."""
        return self._evaluate(positions_itrf, lib.morvantic_gravity_accelerations, 3)

    def potential(self, positions_itrf):
        """The potential (m^2/s^2; the acceleration is its gradient) at positions of shape (..., 3)."""
        return self._evaluate(positions_itrf, lib.morvantic_gravity_potentials, 1)

    def _evaluate(self, positions, function, width):
        x = np.ascontiguousarray(_checks.real_array("positions_itrf", positions), dtype=np.float64)
        if x.shape[-1:] != (3,):
            raise ValueError(f"positions_itrf must have shape (..., 3), got {x.shape}")
        out = np.empty(x.shape if width == 3 else x.shape[:-1])
        count = x.size // 3
        if count:
            function(self.field, count, ffi.from_buffer("double[]", x), ffi.from_buffer("double[]", out,
                                                                                           require_writable=True))
        return out

    def describe(self):
        """What the field is: model, degree, order, tide system, mu, radius, point mass and source."""
        return {"model": self.model.name, "degree": self.degree, "order": self.order,
                "tide_system": self.model.tide_system, "mu": self.model.mu, "radius": self.model.radius,
                "point_mass": self.point_mass, "source": self.model.source}

    def __repr__(self):
        extra = "" if self.point_mass else ", point_mass=False"
        return f"Gravity({self.model.name!r}, {self.degree}, {self.order}{extra})"

    def __reduce__(self):
        # The coefficients kept travel with the field, so a worker needs neither the file nor the data.
        keep = packed_index(self.degree, self.degree) + 1
        model = GravityModel(name=self.model.name, mu=self.model.mu, radius=self.model.radius, degree=self.degree,
                             tide_system=self.model.tide_system, c=np.array(self.model.c[:keep]),
                             s=np.array(self.model.s[:keep]), source=self.model.source)
        return (_rebuild, (model, self.degree, self.order, self.point_mass))


def parse_field(text):
    """The arguments of the field a short text names: ``MODEL:DEGREExORDER`` (``EGM96:20x20``;
    ``EGM96:20`` for order 20 too), MODEL a name of MODELS or the path of a .gfc file
    (``fields/EIGEN-6C4.gfc:120x120``)."""
    text = _checks.text("gravity", text)
    match = re.fullmatch(r"(.+):(\d+)(?:[xX](\d+))?", text.strip())
    if not match:
        raise ValueError(f"a gravity field is MODEL:DEGREExORDER such as EGM96:20x20 (MODEL one of "
                         f"{', '.join(MODELS)} or a .gfc file), got {text!r}")
    name, degree, order = match.group(1), int(match.group(2)), match.group(3)
    size = {"degree": degree, "order": degree if order is None else int(order)}
    if name.upper() in MODELS and not os.path.exists(name):
        return {"model": name, **size}
    if name.lower().endswith(".gfc") or os.path.isfile(name):
        return {"path": name, **size}
    raise ValueError(f"{name!r} in {text!r} is neither a model ({', '.join(MODELS)}) nor a .gfc file")


def _rebuild(model, degree, order, point_mass):
    return Gravity(model, degree, order, point_mass=point_mass)
