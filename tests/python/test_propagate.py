"""morvantic.propagate: argument checks, the span it covers, the copy out of the library and
the release of the library's memory."""

import doctest
import math
import pathlib
import re

import numpy as np
import pytest

import morvantic.elements
import morvantic._library as _library
import morvantic.propagation as propagation
from morvantic.forces import LIBRARY_MODEL
import morvantic.events
import morvantic.passes
import morvantic.trajectory
import morvantic.force_model
import morvantic.forces
from morvantic._engine import ffi as engine_ffi
from morvantic._engine import lib as engine
from morvantic.morvantic_c import ffi, lib
from morvantic.methods import INTEGRATORS as METHODS
from morvantic.propagation import PropagationError, Spacecraft, propagate

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
JD = 2460000.5
SYMPLECTIC = tuple(name for name, method in METHODS.items() if method.family == "symplectic")
FIXED_STEP = tuple(name for name, method in METHODS.items() if method.fixed_step)


class CountingLib:
    """Stands in for the compiled module and records every function called through it."""

    def __init__(self, real, results=None):
        self._real, self._results, self.calls = real, results or {}, []

    def __getattr__(self, name):
        value = getattr(self._real, name)
        if not callable(value):
            return value

        def call(*args):
            self.calls.append(name)
            return self._results[name] if name in self._results else value(*args)

        return call


@pytest.fixture
def counting_lib(monkeypatch):
    counting = CountingLib(engine)
    monkeypatch.setattr(_library, "lib", counting)
    return counting


def raw_points(method, span_days, h0, tol):
    """The library's own valid points for a problem from 0 to span_days."""
    symplectic = method in SYMPLECTIC
    solver = ffi.new("Solver *", {("symplectic" if symplectic else "rk"): getattr(lib, method)()})
    problem = lib.initialize_problem(0.0, span_days, LEO, lib.initialize_spacecraft(1000.0))
    solution = lib.propagate_orbit(problem, solver[0], lib.SYMPLECTIC if symplectic else lib.RK, h0, tol)
    try:
        count = solution.n if symplectic else solution.n + 1
        return (np.array([solution.t[k] for k in range(count)]),
                np.array([[solution.y[k][j] for j in range(6)] for k in range(count)]))
    finally:
        lib.free_solver_solution(solution)


BAD_INPUTS = [
    # (overrides of the call, exception, words the message must contain)
    (dict(state=None), TypeError, "state"),
    (dict(state="abcdef"), TypeError, "state"),
    (dict(state=[1.0, 2.0, 3.0, 4.0, 5.0, 1j]), TypeError, "state"),
    (dict(state=[True] * 6), TypeError, "state"),
    (dict(state=[7e6, 0, 0, 0, "x", 0]), TypeError, "state"),
    (dict(state=LEO[:5]), ValueError, "six"),
    (dict(state=[LEO]), ValueError, "six"),
    (dict(state=LEO[:5] + [math.nan]), ValueError, "finite"),
    (dict(state=[math.inf] + LEO[1:]), ValueError, "finite"),
    (dict(state=[0.0, 0.0, 0.0, 1.0, 2.0, 3.0]), ValueError, "origin"),
    (dict(start="0"), ValueError, "start must be an ISO 8601 date"),
    (dict(end=None), TypeError, "end"),
    (dict(start=math.nan), ValueError, "start"),
    (dict(end=math.inf), ValueError, "end"),
    (dict(start=-1e308, end=1e308), ValueError, "span"),
    (dict(step="60"), TypeError, "step"),
    (dict(step=0.0), ValueError, "step must be a positive finite number of seconds, got 0.0"),
    (dict(step=-1.0), ValueError, "step must be a positive finite number of seconds, got -1.0"),
    (dict(step=math.nan), ValueError, "step"),
    (dict(step=math.inf), ValueError, "step"),
    (dict(tol="1e-9"), TypeError, "tol"),
    (dict(tol=-1e-9), ValueError, "tol"),
    (dict(tol=math.nan), ValueError, "tol"),
    (dict(tol=math.inf, method="verlet"), ValueError, "tol"),
    (dict(tol=0.0, method="rk4"), ValueError, "tol must be > 0"),
    (dict(tol=0.0, method="rk45"), ValueError, "tol must be > 0"),
    (dict(tol=0.0, method="rk1012"), ValueError, "tol must be > 0"),
    (dict(tol=9.9e-14, method="rk45"), ValueError, "tol must be at least 1e-13 for 'rk45'"),
    (dict(method="rk5"), ValueError, ", ".join(map(repr, METHODS))),
    (dict(method=None), TypeError, "method"),
    (dict(method=4), TypeError, "method"),
    (dict(spacecraft=1000.0), TypeError, "spacecraft"),
    (dict(method="verlet", step=1e-6, end=1e6), ValueError, "memory"),
    (dict(method="rk4", step=1e-9, end=1e3), ValueError, "memory"),
]


@pytest.mark.parametrize("overrides, exception, words", BAD_INPUTS)
def test_bad_input_raises_before_any_library_call(overrides, exception, words, counting_lib, capfd):
    arguments = dict(state=LEO, start=0.0, end=1.0)
    arguments.update(overrides)
    options = {key: arguments.pop(key) for key in list(arguments) if key not in ("state", "start", "end")}
    with pytest.raises(exception, match=re.escape(words)):
        propagate(arguments["state"], arguments["start"], arguments["end"], **options)
    assert counting_lib.calls == []
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("mass, exception", [(0.0, ValueError), (-1.0, ValueError), (math.nan, ValueError),
                                             (math.inf, ValueError), ("heavy", TypeError), (True, TypeError)])
def test_spacecraft_needs_a_positive_finite_mass(mass, exception):
    with pytest.raises(exception, match="mass"):
        Spacecraft(mass=mass)


def test_spacecraft_is_frozen_and_its_mass_barely_matters():
    craft = Spacecraft(mass=1.0, aerodynamic_area=2.0, drag_coefficient=2.2)
    with pytest.raises(AttributeError):
        craft.mass = 2.0
    light = propagate(LEO, 0.0, 0.1, spacecraft=craft)
    heavy = propagate(LEO, 0.0, 0.1)
    np.testing.assert_allclose(light.y[-1], heavy.y[-1], rtol=0, atol=1e-6)


def test_the_tightest_tolerances_accepted_end_a_day_promptly():
    """rk45 at 3e-14 on this LEO state once ran for ever; 1e-13 is the smallest it takes."""
    state = [4117347.070489493, -996811.5970455002, 5287656.654322233, 2498.742581807967, 7229.686224767801,
             -585.5987180009537]
    with pytest.raises(ValueError, match="at least 1e-13"):
        propagate(state, 0.0, 1.0, method="rk45", tol=3e-14, output="final")
    assert propagate(state, 0.0, 1.0, method="rk45", tol=1e-13, output="final").steps < 10**6
    for tol in (1e-20, 5e-324):
        assert propagate(state, 0.0, 1.0, method="rk1012", tol=tol, output="final").steps < 10**4


def test_a_tolerance_of_zero_is_fine_for_symplectic_methods():
    assert len(propagate(LEO, 0.0, 0.01, method="yoshida4", tol=0.0)) > 1


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("start, end", [(0.0, 1.0), (JD, JD + 1.0), (JD, JD + 0.0123456789)])
def test_trajectory_covers_exactly_start_to_end(method, start, end):
    trajectory = propagate(LEO, start, end, method=method, step=60.0)
    span = (end - start) * 86400.0
    assert trajectory.t[0] == 0.0 and trajectory.jd[0] == start
    assert list(trajectory.y[0]) == LEO
    assert np.all(np.diff(trajectory.t) > 0)
    assert abs(trajectory.jd[-1] - end) <= 4 * np.spacing(end)
    assert abs(trajectory.t[-1] - span) <= 1e-14 * span + 1e-9
    if method not in SYMPLECTIC:
        assert trajectory.t[-1] == span  # the time the last state belongs to, exactly
    assert len(trajectory) == trajectory.steps + 1
    if method in SYMPLECTIC:
        assert trajectory.step <= 60.0
        assert trajectory.steps == math.ceil(span / 60.0)
        np.testing.assert_allclose(np.diff(trajectory.t), trajectory.step, rtol=1e-9)


@pytest.mark.parametrize("method, step, steps, used", [("verlet", 300.0, 4, 250.0), ("yoshida8", 1000.0, 1, 1000.0),
                                                       ("yoshida4", 1e6, 1, 1000.0), ("rk4", 1e6, 1, 1000.0),
                                                       ("rk4", 300.0, 4, 300.0), ("rk1012", 5000.0, None, 1000.0)])
def test_steps_fit_the_span(method, step, steps, used):
    trajectory = propagate(LEO, 0.0, 1000.0 / 86400.0, method=method, step=step)
    assert trajectory.step == used
    assert steps is None or trajectory.steps == steps
    assert trajectory.t[-1] == pytest.approx(1000.0, rel=1e-15)


@pytest.mark.parametrize("method", METHODS)
def test_a_zero_length_span_gives_the_initial_state_alone(method):
    trajectory = propagate(LEO, JD, JD, method=method)
    assert (len(trajectory), trajectory.steps) == (1, 0)
    assert list(trajectory.t) == [0.0] and list(trajectory.jd) == [JD]
    assert trajectory.y.tolist() == [LEO]


@pytest.mark.parametrize("method, span_days, step", [("rk1012", 1.0, 60.0), ("rk45", 0.05, 60.0),
                                                     ("rk4", 0.3, 45.0), ("yoshida8", 0.25, 100.0)])
def test_points_are_the_library_points_bit_for_bit(method, span_days, step):
    trajectory = propagate(LEO, JD, JD + span_days, method=method, step=step, forces=LIBRARY_MODEL)
    h0, span_days = trajectory.step, (JD + span_days) - JD
    driver_end = span_days if method not in SYMPLECTIC else (span_days * 86400.0 + 0.5 * h0) / 86400.0
    t, y = raw_points(method, driver_end, h0, 1e-9)
    # The Runge-Kutta library's last point lies off the span by the rounding of its summed
    # time; the API moves it onto the span, or drops the library's extra sliver of a step.
    kept = len(trajectory) - (method not in SYMPLECTIC)
    assert trajectory.t.tolist()[:kept] == t.tolist()[:kept]
    assert trajectory.y.tolist()[:kept] == y.tolist()[:kept]
    assert len(t) - len(trajectory) in ((0,) if method in SYMPLECTIC else (0, 1))
    if method not in SYMPLECTIC:
        assert trajectory.t[-1] == span_days * 86400.0
        np.testing.assert_allclose(trajectory.y[-1], y[len(trajectory) - 1], rtol=0, atol=1e-5)


@pytest.mark.parametrize("method", FIXED_STEP)
def test_fixed_step_times_are_those_of_the_steps(method):
    trajectory = propagate(LEO, JD, JD + 0.2, method=method, step=1.3)
    steps = np.arange(len(trajectory) - 1)
    assert trajectory.t[:-1].tolist() == (steps * trajectory.step).tolist()  # not a running sum
    assert trajectory.t[-1] == ((JD + 0.2) - JD) * 86400.0 and trajectory.jd[-1] == JD + 0.2
    np.testing.assert_allclose(trajectory.jd, JD + trajectory.t / 86400.0, rtol=0, atol=1e-9)


@pytest.fixture(scope="module")
def leo_day_reference():
    """A day of LEO by each integrator family at far higher accuracy, good to about 1e-5 m."""
    return {"rk": propagate(LEO, JD, JD + 1.0, method="rk1012", tol=1e-13).y[-1],
            "symplectic": propagate(LEO, JD, JD + 1.0, method="yoshida8", step=15.0).y[-1]}


# rk4 at 3.3 s: 26,000 steps that do not divide the span, where a summed time would be off by
# about 1e-7 s and spoil the order.
@pytest.mark.parametrize("method, step, order", [("verlet", 1.0, 2), ("yoshida4", 10.0, 4), ("yoshida8", 60.0, 8),
                                                 ("rk4", 10.0, 4), ("rk4", 3.3, 4)])
def test_fixed_step_methods_converge_at_their_order(method, step, order, leo_day_reference):
    reference = leo_day_reference["rk"]
    errors = [np.linalg.norm(propagate(LEO, JD, JD + 1.0, method=method, step=h).y[-1][:3] - reference[:3])
              for h in (step, step / 2)]
    assert order - 0.5 < math.log2(errors[0] / errors[1]) < order + 1


@pytest.mark.parametrize("method", ["rk45", "rk1012"])
def test_adaptive_methods_agree_with_a_symplectic_reference(method, leo_day_reference):
    final = propagate(LEO, JD, JD + 1.0, method=method).y[-1]
    assert np.linalg.norm(final[:3] - leo_day_reference["symplectic"][:3]) < 1e-3


@pytest.mark.parametrize("method", [name for name, method in METHODS.items() if method.adaptive])
def test_a_fall_into_the_centre_raises_propagation_error_at_the_epoch_reached(method):
    with pytest.raises(PropagationError, match="stopped at epoch") as raised:
        propagate([7e6, 0.0, 0.0, 0.0, 0.0, 0.0], JD, JD + 1.0, method=method, impact=False)
    # Free fall from 7000 km reaches the centre after about 1027 s.
    assert isinstance(raised.value, RuntimeError)
    assert raised.value.epoch == pytest.approx(JD + 1027.23 / 86400.0, abs=0.1 / 86400.0)
    assert repr(raised.value.epoch) in str(raised.value)


@pytest.mark.parametrize("method", ["rk4", "verlet", "yoshida4"])
def test_a_non_finite_state_raises_propagation_error_at_the_last_finite_point(method):
    with pytest.raises(PropagationError, match="non-finite") as raised:
        propagate([7e6, 0.0, 0.0, 1e306, 0.0, 0.0], 0.0, 1.0, method=method, step=60.0)
    assert raised.value.epoch == pytest.approx(120.0 / 86400.0, rel=1e-12)


def test_a_run_the_engine_cannot_open_is_a_memory_error(monkeypatch):
    monkeypatch.setattr(_library, "lib", CountingLib(engine, {"morvantic_run_open": engine_ffi.NULL}))
    monkeypatch.setattr(_library, "_WORK_PER_CHUNK", 100)  # a run of many chunks, opened here
    with pytest.raises(MemoryError):
        propagate(LEO, 0.0, 1.0)


@pytest.mark.parametrize("options", [{}, {"every": 60.0}, {"output": "final"}])
def test_the_run_is_closed_when_a_chunk_fails(monkeypatch, counting_lib, options):
    real = counting_lib._real.morvantic_run_advance
    calls = []

    def fail_on_second(*args):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("chunk failed")
        return real(*args)

    counting_lib._results = {}
    monkeypatch.setattr(_library, "_WORK_PER_CHUNK", 100)  # many chunks
    monkeypatch.setattr(counting_lib, "morvantic_run_advance", fail_on_second, raising=False)
    with pytest.raises(RuntimeError, match="chunk failed"):
        propagate(LEO, 0.0, 0.1, **options)
    assert counting_lib.calls.count("morvantic_run_open") == counting_lib.calls.count("morvantic_run_close") == 1


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(), reason="needs /proc")
def test_many_propagations_leave_resident_memory_flat():
    def batch(count):
        for k in range(count):
            propagate(LEO, 0.0, 6000.0 / 86400.0, method="rk4" if k % 2 else "verlet", step=60.0)
            with pytest.raises(PropagationError):
                propagate([7e6, 0.0, 0.0, 1e306, 0.0, 0.0], 0.0, 6000.0 / 86400.0, method="rk4", step=60.0)

    batch(1000)
    before = resident_bytes()
    batch(10000)
    # A leaked solution of about 100 points would cost over 6 kB a call: 60 MB here. The margin
    # leaves room for threads that earlier tests left running (a Dask client's) to allocate.
    assert resident_bytes() - before < 16 << 20


@pytest.mark.parametrize("module", [propagation, morvantic.elements, morvantic.trajectory, morvantic.force_model,
                                    morvantic.forces, morvantic.events, morvantic.passes])
def test_docstring_examples_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


def test_the_readme_python_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # what the examples write goes there
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    text = readme.read_text(encoding="utf-8") if readme.exists() else ""
    blocks = re.findall(r"```python\n(.*?)```", text, re.DOTALL)
    if not blocks:
        pytest.skip("the README has no Python example")
    for block in blocks:
        exec(compile(block, str(readme), "exec"), {})


@pytest.mark.parametrize("method", METHODS)
def test_a_step_longer_than_an_awkward_span_ends_on_the_end(method):
    # The clamped first step's epoch lands one rounding past the end: still the end.
    trajectory = propagate([7.4e6, 0.0, 0.0, 0.0, 7339.272754678597, 0.0], 8, 8.025408968928462, method=method,
                           step=2196.0)
    assert trajectory.jd[-1] == 8.025408968928462
    assert trajectory.t[-1] == (8.025408968928462 - 8) * 86400.0
