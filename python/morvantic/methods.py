"""The method registry: every integrator the package offers, in the compiled library's order.

The library lists its methods (``include/morvantic/methods.h``) and hands over each one's
record; what a record states (family, fixed or adaptive step, stage count, and a Runge-Kutta
method's order) is read from it, never inferred from a name. A row here adds what only
people need: a one-line description, the default step, and the order of a symplectic set,
whose record does not carry one. Adding a method is its file in the library, one line in the
library's list and one row below; the API, the command line, the tests of every method and
the benchmarks iterate over ``METHODS``.

The Taylor method has no record: the published module cannot run it, and its ``solver`` is
None. It is adaptive, its order follows the tolerance (the row gives the order at the default
tolerance on any orbit, ``morvantic._engine.lib.morvantic_taylor_order``), and its stages are the
coefficient sets of a step, one per order.

>>> from morvantic import METHODS
>>> METHODS["rk45"].adaptive, METHODS["rk45"].order, METHODS["yoshida8"].family
(True, 5, 'symplectic')
"""

import types
from dataclasses import dataclass
from typing import Optional

from ._engine import ffi as _engine_ffi
from ._engine import lib as _engine
from .morvantic_c import ffi, lib

__all__ = ["INTEGRATORS", "METHODS", "Method", "describe_methods", "markdown_table"]

# name: (order, default step in s, default tolerance or None where unused, description)
_ROWS = {
    "rk4": (4, 10.0, None, "classic Runge-Kutta (Kutta 1901), 4 stages"),
    "rk45": (5, 60.0, 1e-9, "Fehlberg's embedded 4(5) pair, error per unit step in m/s"),
    "rk1012": (12, 60.0, 1e-9, "Feagin's embedded 12(10) pair, error over the step in m"),
    "verlet": (2, 0.05, None, "velocity Verlet, kick-drift-kick"),
    "yoshida4": (4, 5.0, None, "Yoshida's composition of three leapfrog steps"),
    "yoshida8": (8, 60.0, None, "Yoshida's composition of fifteen leapfrog steps (his solution A)"),
    # A relative error per step: 1e-14 ends a LEO or Molniya day within a few micrometres, closer
    # than rk1012 at its default and in a fifth to a half of its time.
    "taylor": (18, 3600.0, 1e-14, "Taylor series of the force model (Jorba & Zou 2005), order and steps from tol "
                                  "(relative error per step, 2**-53 at least; order 18 at its default 1e-14, 12 at "
                                  "1e-9), step the largest step"),
}

# The smallest tol a method can meet in double precision. Fehlberg's error per unit step is a
# sum of stage velocities and accelerations whose rounding, at orbital speeds up to 15 km/s,
# stays above 7e-14 m/s: below 1e-13 its step collapses (a LEO day at 6e-14 wants 1e8 steps).
# Feagin's estimate falls to exactly 0 with its step, so rk1012 meets any tol; a step shrinking
# below the time's resolution ends a run of either (engine/run_guard.h).
_SMALLEST_TOL = {"rk45": 1e-13}

RUNGE_KUTTA = "runge-kutta"
SYMPLECTIC = "symplectic"
TAYLOR = "taylor"
GENERAL_PERTURBATIONS = "general-perturbations"
_FAMILY_NAMES = {RUNGE_KUTTA: "Runge-Kutta", SYMPLECTIC: "symplectic", TAYLOR: "Taylor",
                 GENERAL_PERTURBATIONS: "analytical"}

# Methods the package runs in Python, outside the library: name: (default step, description).
# "sgp4" propagates GP element sets (``morvantic.gp``), not states; its step is its default cadence.
_PACKAGE_ROWS = {
    "sgp4": (60.0, "SGP4/SDP4 of TLE and OMM element sets (the sgp4 package, WGS72), GCRF through TEME; "
                   "samples every `every` s (default 60), no integration"),
}


@dataclass(frozen=True)
class Method:
    """One integrator: its name, what its library record says, and its row's additions.

    ``solver`` is the library's ``Solver`` record (a ``morvantic.morvantic_c`` cdata), ready
    for ``propagate_orbit`` with ``solver_type``; None for the Taylor method, which only the
    engine runs.
    """

    name: str
    family: str
    adaptive: bool
    order: int
    stages: int
    default_step: float
    description: str
    solver: object
    solver_type: int
    index: int  # in the library's list, for the engine
    default_tol: Optional[float] = None  # what tol=None means; None where tol is unused
    min_tol: Optional[float] = None  # the smallest tol it can meet, where one is known

    @property
    def fixed_step(self):
        return not self.adaptive

    @property
    def integrator(self):
        """Whether it integrates a state (else it propagates GP element sets: "sgp4")."""
        return self.family != GENERAL_PERTURBATIONS

    def summary(self):
        """``rk45: adaptive Runge-Kutta, order 5, 6 stages - Fehlberg's ...``."""
        if not self.integrator:
            return f"{self.name}: {_FAMILY_NAMES[self.family]} theory - {self.description}"
        kind = "adaptive" if self.adaptive else "fixed-step"
        family = _FAMILY_NAMES[self.family]
        return f"{self.name}: {kind} {family}, order {self.order}, {self.stages} stages - {self.description}"


def _from_library():
    methods = {}
    count = _engine.morvantic_method_count()
    for index in range(count):
        name = _engine_ffi.string(_engine.morvantic_method_name(index)).decode("ascii")
        family = _engine.morvantic_method_family(index)
        if name not in _ROWS:
            raise ImportError(f"the library's method {name!r} has no row in morvantic.methods")
        order, default_step, default_tol, description = _ROWS[name]
        if family == _engine.TAYLOR:
            methods[name] = Method(name, TAYLOR, True, order, order, default_step, description, None, family,
                                   index, default_tol)
            continue
        # The record lives in the engine module for the life of the process; cast_to_solver
        # copies it into a record of the published module's own types.
        address = int(_engine_ffi.cast("uintptr_t", _engine.morvantic_method_record(index)))
        solver = ffi.new("Solver *", lib.cast_to_solver(ffi.cast("void *", address)))
        if family == lib.RK:
            record = solver.rk
            adaptive, stages = bool(record.is_adaptive), int(record.num_stages)
            if int(record.order) != order:
                raise ImportError(f"the row of {name!r} gives order {order}, its record {int(record.order)}")
            methods[name] = Method(name, RUNGE_KUTTA, adaptive, order, stages, default_step, description, solver,
                                   lib.RK, index, default_tol if adaptive else None,
                                   _SMALLEST_TOL.get(name) if adaptive else None)
        elif family == lib.SYMPLECTIC:
            stages = int(solver.symplectic.num_stages)
            methods[name] = Method(name, SYMPLECTIC, False, order, stages, default_step, description, solver,
                                   lib.SYMPLECTIC, index)
        else:
            raise ImportError(f"the library's method {name!r} has an unknown family {family}")
    missing = sorted(set(_ROWS) - set(methods))
    if missing:
        raise ImportError(f"morvantic.methods has rows for methods the library lacks: {', '.join(missing)}")
    return methods


# The numerical integrators, which propagate states; METHODS adds the package's own.
INTEGRATORS = types.MappingProxyType(_from_library())
METHODS = types.MappingProxyType({
    **INTEGRATORS,
    **{name: Method(name, GENERAL_PERTURBATIONS, False, 0, 0, step, description, None, None, None)
       for name, (step, description) in _PACKAGE_ROWS.items()}})


def describe_methods():
    """One line per method, for help texts."""
    return "; ".join(method.summary() for method in METHODS.values())


def markdown_table():
    """The README's table of methods."""
    lines = ["| method | family | step | order | stages | default step (s) | default tol | what it is |",
             "|---|---|---|---|---|---|---|---|"]
    for m in METHODS.values():
        tol = f"{m.default_tol:g}" if m.default_tol is not None else "-"
        step = ("adaptive" if m.adaptive else "fixed") if m.integrator else "samples"
        order, stages = (m.order, m.stages) if m.integrator else ("-", "-")
        lines.append(f"| `{m.name}` | {_FAMILY_NAMES[m.family]} | "
                     f"{step} | {order} | {stages} | {m.default_step:g} | "
                     f"{tol} | {m.description} |")
    return "\n".join(lines)
