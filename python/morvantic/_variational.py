"""State-transition matrices: the variational equations integrated along a run's own steps
(``engine/variational.cpp``).

The run chooses its steps from the state alone, so a trajectory with ``stm=True`` holds the very
states of the run without it. Each step is then taken again on the augmented system (state and
Phi) with the method's tableau (a Taylor run's steps with the tenth-order pair's, in substeps; a
symplectic run's by the tangent map of its drifts and kicks, so Phi is exactly symplectic), A =
df/dy coming from the force terms differentiated on dual numbers. Phi between the steps'
ends, for samples and ``Trajectory.sample_stm``, is a step of the same system from the step's
start: a trajectory sampled afterwards and one sampled as it ran give the same bits.

A run back in time is taken again as the engine ran it, forward in s = -t of (r, -v) under the
model read in reversed time; its Phi in s, of Y = D y with D = diag(1, 1, 1, -1, -1, -1), is
D Phi D in t (and its parameters' columns D dY/dp).
"""

import numpy as np

from . import _backward
from ._engine import ffi, lib
from .methods import METHODS, RUNGE_KUTTA, SYMPLECTIC, TAYLOR

POINTS = lib.MORVANTIC_POINTS

# Parameters Phi may be differentiated by: the spacecraft's field and the term kind whose
# acceleration is proportional to it.
PARAMETERS = {
    "drag_coefficient": "drag",
    "reflectivity": "solar_pressure",
}
# A Taylor step is long (a tenth of an orbit and more); the tenth-order pair retakes it in
# this many pieces.
TAYLOR_PIECES = 4.0
# Points taken from the engine's step log at a time.
_LOG_ROOM = 4096


class Request:
    """What ``stm=True`` asked for, checked before any work: the method and the parameters."""

    __slots__ = ("method", "parameters")

    def __init__(self, method, parameters):
        self.method, self.parameters = method, parameters

    @property
    def pieces(self):
        return TAYLOR_PIECES if self.method.family == TAYLOR else 1.0


def integrates(method):
    """Whether ``method`` (a ``morvantic.methods.Method``) integrates the variational equations."""
    return method.family in (RUNGE_KUTTA, TAYLOR, SYMPLECTIC) and method.integrator


def passed_on(stm, stm_parameters, method):
    """The stm options for a call GP element sets take over: none where none were given; SGP4,
    an analytical theory, refuses them."""
    if not stm and not stm_parameters:
        return {}
    if method == "sgp4":
        raise ValueError("stm=True needs a numerical method; 'sgp4' is an analytical theory")
    return {"stm": stm, "stm_parameters": stm_parameters}


def request(stm, stm_parameters, job, events=None):
    """The Request of ``stm=`` and ``stm_parameters=`` for ``job``, None when no STM is asked
    for; ValueError for a method that cannot integrate it or a parameter the model lacks."""
    method = job.method
    if not isinstance(stm, (bool, np.bool_)):
        raise TypeError(f"stm must be True or False, got {type(stm).__name__}")
    if isinstance(stm_parameters, str):
        stm_parameters = (stm_parameters,)
    try:
        parameters = tuple(stm_parameters or ())
    except TypeError:
        raise TypeError(f"stm_parameters must be a sequence of names, got {type(stm_parameters).__name__}") from None
    if parameters and not stm:
        raise ValueError("stm_parameters needs stm=True")
    if not stm:
        return None
    if not integrates(method):
        raise ValueError(f"stm=True needs a Runge-Kutta, symplectic or Taylor method; the {method.name!r} method "
                         f"cannot integrate the variational equations")
    for name in parameters:
        if name not in PARAMETERS:
            raise ValueError(f"stm_parameters: unknown parameter {name!r}; known: {', '.join(PARAMETERS)}")
    if len(set(parameters)) != len(parameters):
        raise ValueError(f"stm_parameters names a parameter twice: {parameters!r}")
    if events is not None and getattr(events, "custom", False):
        raise ValueError("stm=True cannot be combined with custom events yet")
    made = Request(method, parameters)
    for name in parameters:
        _parameter(job.forces, PARAMETERS[name], name, job.forces.craft if job.forces is not None else None)
    return made


def log_for(request, job, output):
    """A StepLog where the trajectory's points are not the steps' ends, else None."""
    if request is None or job.h0 == 0.0 or output.mode == POINTS:
        return None
    return StepLog()


def with_matrices(trajectory, request, job, log):
    """``trajectory`` with its Matrices."""
    object.__setattr__(trajectory, "_stm", matrices(request, job, trajectory, log))
    return trajectory


class StepLog:
    """The run's step ends, taken from the engine as the run goes (every= and output='final'
    keep other points than the steps)."""

    __slots__ = ("chunks", "t", "jd", "y")

    def __init__(self):
        self.chunks = []
        self.t, self.jd, self.y = np.empty(_LOG_ROOM), np.empty(_LOG_ROOM), np.empty((_LOG_ROOM, 6))

    def attach(self, run):
        return lib.morvantic_run_log_steps(run, 1) == 0

    def take(self, run):
        while True:
            count = lib.morvantic_run_take_steps(run, _LOG_ROOM, ffi.from_buffer("double[]", self.t),
                                                 ffi.from_buffer("double[]", self.jd),
                                                 ffi.from_buffer("double[]", self.y))
            if not count:
                return
            self.chunks.append((self.t[:count].copy(), self.y[:count].copy()))

    def points(self):
        if not self.chunks:
            return np.empty(0), np.empty((0, 6))
        return np.concatenate([c[0] for c in self.chunks]), np.concatenate([c[1] for c in self.chunks])


def _options(method, forces, mass, parameters, spacecraft):
    options = ffi.new("MorvanticVariationalOptions *")
    options.method = method.index
    options.model = ffi.NULL if forces is None else forces.handle
    options.mass = mass
    options.parameters = len(parameters)
    for k, name in enumerate(parameters):
        options.parameter_kind[k], options.parameter_value[k] = _parameter(forces, PARAMETERS[name], name, spacecraft)
    return options


def _parameter(forces, kind, name, spacecraft):
    """The kind of the parameter's terms and its value in the run: the drag term's own C_D or
    the spacecraft's, the spacecraft's C_R."""
    terms = [t for t in forces.model.terms if t.name == kind] if forces is not None else []
    if not terms:
        raise ValueError(f"stm_parameters: {name!r} needs a {kind} term in the force model")
    value = float(spacecraft[3 if kind == "solar_pressure" else 2])
    for term in terms:
        described = getattr(term, "_described", None)
        if kind == "drag" and (described.ballistic_coefficient is not None or described.bstar is not None):
            raise ValueError(f"stm_parameters: {name!r} needs a drag term given by its drag coefficient, not by "
                             f"a ballistic coefficient or B*")
        if kind == "drag" and described.drag_coefficient is not None:
            value = float(described.drag_coefficient)
    if not value > 0.0:
        raise ValueError(f"stm_parameters: {name!r} needs a {name} above 0, got {value!r}")
    return terms[0].kind, value


class Record:
    """Phi along a run: the step ends (t, y, Phi) that ``sample`` steps from, and how."""

    __slots__ = ("method", "forces", "mass", "parameters", "kinds", "values", "t", "y", "phi", "sign")

    def __init__(self, method, forces, mass, parameters, kinds, values, t, y, phi, sign=1.0):
        # sign -1: a run back in time, whose t, y and phi are those of s = -t (see above)
        self.sign = sign
        self.method, self.forces, self.mass = method, forces, mass  # the method by name: it pickles
        self.parameters, self.kinds, self.values = tuple(parameters), tuple(kinds), tuple(values)
        self.t, self.y, self.phi = t, y, phi
        for array in (t, y, phi):
            array.flags.writeable = False

    def __reduce__(self):
        return Record, (self.method, self.forces, self.mass, self.parameters, self.kinds, self.values, self.t,
                        self.y, self.phi, self.sign)

    def _engine_options(self):
        options = ffi.new("MorvanticVariationalOptions *")
        options.method = METHODS[self.method].index
        options.model = ffi.NULL if self.forces is None else self.forces.handle
        options.mass = self.mass
        options.parameters = len(self.parameters)
        for k in range(len(self.parameters)):
            options.parameter_kind[k], options.parameter_value[k] = self.kinds[k], self.values[k]
        return options

    def sample(self, times):
        """Phi (m, 6, 6 + p) at the elapsed seconds ``times`` (1-d)."""
        times = np.ascontiguousarray(self.sign * np.asarray(times, dtype=np.float64))
        out = np.empty((times.size, 6, 6 + len(self.parameters)))
        if times.size:
            status = lib.morvantic_stm_sample(
                self._engine_options(), len(self.t), ffi.from_buffer("double[]", self.t),
                ffi.from_buffer("double[]", self.y), ffi.from_buffer("double[]", self.phi), times.size,
                ffi.from_buffer("double[]", times), Request(METHODS[self.method], ()).pieces,
                ffi.from_buffer("double[]", out, require_writable=True))
            if status != 0:  # pragma: no cover - the request was checked
                raise ValueError("the engine refused the state-transition matrix's options")
        return out if self.sign > 0.0 else _backward.matrices_in_time(out)

    def in_time(self):
        """Phi (n, 6, 6 + p) at the step ends, in t."""
        return self.phi if self.sign > 0.0 else _backward.matrices_in_time(self.phi)


def record(request, job, t, y):
    """The Record of a run of ``job`` whose step ends are (t, y), t[0] = 0 the start."""
    sign = getattr(job, "direction", 1.0)
    if sign < 0.0:
        t, y = _backward.in_reversed_time(t, y)
    t = np.ascontiguousarray(t, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    columns = 6 + len(request.parameters)
    phi = np.zeros((len(t), 6, columns))
    phi[0, :, :6] = np.eye(6)
    options = _options(request.method, job.forces, job.spacecraft[0], request.parameters,
                       job.forces.craft if job.forces is not None else None)
    if len(t) > 1:
        status = lib.morvantic_stm_along(options, len(t), ffi.from_buffer("double[]", t), ffi.from_buffer("double[]", y),
                                         request.pieces, ffi.from_buffer("double[]", phi, require_writable=True))
        if status != 0:  # pragma: no cover - the request was checked
            raise ValueError("the engine refused the state-transition matrix's options")
    count = len(request.parameters)
    return Record(request.method.name, job.forces, job.spacecraft[0], request.parameters,
                  [options.parameter_kind[k] for k in range(count)], [options.parameter_value[k] for k in range(count)],
                  t, y, phi, sign)


class Matrices:
    """A trajectory's Phi: at its points (from the Record, where they are its steps' ends, or
    sampled), with the Record for more."""

    __slots__ = ("record", "full")

    def __init__(self, record, full):
        self.record, self.full = record, full
        full.flags.writeable = False

    def __reduce__(self):
        return Matrices, (self.record, self.full)

    @property
    def stm(self):
        return self.full[:, :, :6]

    @property
    def parameters(self):
        return self.full[:, :, 6:] if self.record.parameters else None


def matrices(request, job, trajectory, log=None):
    """The Matrices of ``trajectory``, a run of ``job`` whose step ends are its own points or,
    for every= and output='final', ``log``'s."""
    if log is None:
        made = record(request, job, trajectory.t, trajectory.y)
        return Matrices(made, made.in_time())
    t, y = log.points()
    made = record(request, job, t, y)
    return Matrices(made, made.sample(trajectory.t))
