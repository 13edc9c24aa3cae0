"""State-transition matrices: the states untouched by stm=True, Phi against central differences of
the propagator itself, Liouville and symplecticity under conservative forces, samples equal to
the run's own, parameters, batches, and the refusals."""

import importlib.machinery
import types
from pathlib import Path

import numpy as np
import pytest

import morvantic
from morvantic import propagate, propagate_many
from morvantic.events import Node
from morvantic.forces import J2, Drag, PointMass, SolarPressure

DAY0 = 2460370.5  # 2024-03-01
LEO = np.array(morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0, degrees=True))
MOLNIYA = np.array(morvantic.state_from_elements(26554e3, 0.74, 63.4, 60.0, 270.0, 0.0, degrees=True))
SEED = [PointMass(), J2(pole="z")]


def _helper():
    """tests/python/heyoka_variational.py, which bench/stm.py shares (the tests are not a package)."""
    loader = importlib.machinery.SourceFileLoader("heyoka_variational",
                                                  str(Path(__file__).with_name("heyoka_variational.py")))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


heyoka_variational = _helper()
block_error = heyoka_variational.block_error


def exact_determinant(matrix):
    """det of a matrix of doubles in rational arithmetic."""
    from fractions import Fraction

    rows = [[Fraction(float(x)) for x in row] for row in matrix]
    det = Fraction(1)
    for i in range(len(rows)):
        pivot = next(r for r in range(i, len(rows)) if rows[r][i] != 0)
        if pivot != i:
            rows[i], rows[pivot] = rows[pivot], rows[i]
            det = -det
        det *= rows[i][i]
        for r in range(i + 1, len(rows)):
            factor = rows[r][i] / rows[i][i]
            rows[r] = [a - factor * b for a, b in zip(rows[r], rows[i])]
    return det


def central_differences(state, span_days, steps=(1.0, 1e-3), richardson=False, **options):
    """d y(end) / d y(0) of the propagator by central differences: `steps` m and m/s; with
    `richardson`, those of h and 2h combined to cancel the h^2 error."""
    def difference(j, h):
        e = np.zeros(6)
        e[j] = h
        up = propagate(state + e, DAY0, DAY0 + span_days, **options).y[-1]
        down = propagate(state - e, DAY0, DAY0 + span_days, **options).y[-1]
        return (up - down) / (2 * h)

    columns = []
    for j in range(6):
        h = steps[0] if j < 3 else steps[1]
        column = difference(j, h)
        columns.append((4 * column - difference(j, 2 * h)) / 3 if richardson else column)
    return np.array(columns).T


@pytest.mark.parametrize("method, options", [("rk1012", {}), ("rk45", {}), ("rk4", {"step": 30.0}),
                                             ("taylor", {}), ("rk1012", {"every": 600.0}),
                                             ("taylor", {"output": "final"}),
                                             ("rk1012", {"events": [Node(terminal=True)]})])
def test_the_states_are_those_of_the_run_without_it(method, options):
    plain = propagate(LEO, DAY0, DAY0 + 0.5, method=method, **options)
    with_stm = propagate(LEO, DAY0, DAY0 + 0.5, method=method, stm=True, **options)
    assert with_stm.y.tobytes() == plain.y.tobytes() and with_stm.t.tobytes() == plain.t.tobytes()
    assert with_stm.steps == plain.steps
    assert with_stm.stm.shape == (len(plain), 6, 6) and plain.stm is None
    assert (with_stm.stm[0] == np.eye(6)).all()


def test_a_fixed_step_run_is_differentiated_exactly():
    # With the steps fixed, Phi is the derivative of the method's own map: central differences
    # of the propagator agree to their own truncation and rounding.
    phi = propagate(LEO, DAY0, DAY0 + 0.25, method="rk4", step=20.0, forces=SEED, stm=True).stm[-1]
    # Steps of 10 m and 1 cm/s keep the differences' rounding (1e-9 m of 7e6) below 1e-9.
    differences = central_differences(LEO, 0.25, (10.0, 1e-2), True, method="rk4", step=20.0, forces=SEED)
    assert block_error(phi, differences) < 1e-8


@pytest.mark.parametrize("state", [LEO, MOLNIYA], ids=["leo", "molniya"])
def test_adaptive_runs_agree_with_central_differences(state):
    phi = propagate(state, DAY0, DAY0 + 1.0, method="rk1012", stm=True).stm[-1]
    differences = central_differences(state, 1.0, method="rk1012", tol=1e-14)
    assert block_error(phi, differences) < 1e-7
    taylor = propagate(state, DAY0, DAY0 + 1.0, method="taylor", stm=True).stm[-1]
    assert block_error(taylor, differences) < 1e-7


@pytest.mark.parametrize("method", ["rk1012", "taylor"])
def test_conservative_forces_keep_volume_and_the_symplectic_form(method):
    J = np.block([[np.zeros((3, 3)), np.eye(3)], [-np.eye(3), np.zeros((3, 3))]])
    for state in (LEO, MOLNIYA):
        phi = propagate(state, DAY0, DAY0 + 1.0, method=method, forces=SEED, stm=True).stm
        # The determinant of the stored doubles exactly: a floating-point det of entries up to
        # 1e6 adds roundings of its own near 1e-10.
        for matrix in list(phi[:: max(1, len(phi) // 12)]) + [phi[-1]]:
            assert abs(float(exact_determinant(matrix)) - 1.0) < 1e-10
        # Phi^T J Phi = J, in units where the blocks are of order one.
        scale = np.diag([1.0] * 3 + [1e3] * 3)
        for matrix in phi[:: max(1, len(phi) // 8)]:
            scaled = np.linalg.inv(scale) @ matrix @ scale
            form = scaled.T @ J @ scaled
            assert np.abs(form - J).max() < 1e-10 * max(1.0, np.abs(scaled).max() ** 2)


def test_samples_come_from_the_same_steps_as_the_run_sampled_as_it_goes():
    run = propagate(LEO, DAY0, DAY0 + 0.5, stm=True)
    sampled = propagate(LEO, DAY0, DAY0 + 0.5, stm=True, every=300.0)
    assert sampled.stm.tobytes() == run.sample_stm(sampled.t).tobytes()
    assert (run.sample_stm(run.t[5]) == run.stm[5]).all()
    # Between the steps, the sample lies on the matrix's smooth path.
    middle = 0.5 * (run.t[10] + run.t[11])
    fine = propagate(LEO, DAY0, DAY0 + 0.5, stm=True, tol=1e-13)
    assert block_error(run.sample_stm(middle), fine.sample_stm(middle)) < 1e-8
    assert run.sample_stm([[0.0, 60.0]]).shape == (1, 2, 6, 6)
    with pytest.raises(ValueError, match="within the trajectory's span"):
        run.sample_stm(-1.0)
    with pytest.raises(ValueError, match="stm=True"):
        propagate(LEO, DAY0, DAY0 + 0.1).sample_stm(0.0)


def test_a_zero_span_is_the_identity():
    trajectory = propagate(LEO, DAY0, DAY0, stm=True)
    assert (trajectory.stm == np.eye(6)).all()


@pytest.mark.parametrize("name, term, change, h", [
    ("drag_coefficient", Drag("exponential"), lambda c: {"drag_coefficient": c}, 0.01),
    # Sunlight moves the LEO 7 m per unit of C_R: a larger step keeps the differences' rounding
    # (about 5e-8 m) below 1e-7 of them.
    ("reflectivity", SolarPressure(shadow=None), lambda c: {"reflectivity": c}, 0.3),
])
def test_a_parameters_column_against_central_differences(name, term, change, h):
    # Each term is linear in its coefficient: the column is d y / d p of the propagator itself.
    def craft(value):
        return morvantic.Spacecraft(mass=500.0, aerodynamic_area=20.0, **{"drag_coefficient": 2.2,
                                                                         "reflectivity": 1.3, **change(value)})

    value = 2.2 if name == "drag_coefficient" else 1.3
    forces = [PointMass(), J2(), term]
    options = {"forces": forces, "method": "rk4", "step": 10.0}
    run = propagate(LEO, DAY0, DAY0 + 0.25, spacecraft=craft(value), stm=True, stm_parameters=(name,), **options)
    assert run.stm_parameters.shape == (len(run), 6, 1) and run.stm.shape == (len(run), 6, 6)
    ends = [propagate(LEO, DAY0, DAY0 + 0.25, spacecraft=craft(value + s), **options).y[-1] for s in (h, -h)]
    differences = (ends[0] - ends[1]) / (2 * h)
    column = run.stm_parameters[-1, :, 0]
    assert np.abs(column - differences).max() < 1e-6 * np.abs(differences).max()
    assert np.abs(differences[:3]).max() > 5.0  # metres per unit of the coefficient: the check has teeth
    both = propagate(LEO, DAY0, DAY0 + 0.25, spacecraft=craft(value), stm=True, forces=forces + [
        SolarPressure(shadow=None) if name == "drag_coefficient" else Drag("exponential")], method="rk4", step=10.0,
        stm_parameters=("drag_coefficient", "reflectivity"))
    assert both.stm_parameters.shape == (len(both), 6, 2)
    assert both.sample_stm(100.0, parameters=True).shape == (6, 8)


def test_a_batch_is_the_single_runs():
    states = [LEO, MOLNIYA, LEO * 1.01]
    batch = propagate_many(states, DAY0, DAY0 + 0.25, stm=True, workers=2)
    for state, trajectory in zip(states, batch):
        alone = propagate(state, DAY0, DAY0 + 0.25, stm=True)
        assert trajectory.stm.tobytes() == alone.stm.tobytes() and trajectory.y.tobytes() == alone.y.tobytes()


@pytest.mark.parametrize("options, message", [
    ({"stm_parameters": ("mass",)}, "unknown parameter 'mass'"),
    ({"stm_parameters": ("drag_coefficient",)}, "needs a drag term"),
    ({"stm_parameters": ("reflectivity",)}, "needs a solar_pressure term"),
])
def test_refusals_name_what_is_wrong(options, message):
    with pytest.raises(ValueError, match=message):
        propagate(LEO, DAY0, DAY0 + 0.1, **{"stm": True, **options})


@pytest.mark.parametrize("method", ["verlet", "yoshida8"])
def test_a_symplectic_run_carries_its_maps_derivative(method):
    # The tangent map of the drifts and kicks: the derivative of the method's own map, so
    # symplectic to the rounding, and central differences of the propagator agree.
    J = np.block([[np.zeros((3, 3)), np.eye(3)], [-np.eye(3), np.zeros((3, 3))]])
    run = propagate(LEO, DAY0, DAY0 + 0.25, method=method, step=30.0, forces=SEED, stm=True)
    plain = propagate(LEO, DAY0, DAY0 + 0.25, method=method, step=30.0, forces=SEED)
    assert run.y.tobytes() == plain.y.tobytes()
    scale = np.diag([1.0] * 3 + [1e3] * 3)
    for matrix in run.stm[::90]:
        scaled = np.linalg.inv(scale) @ matrix @ scale
        assert np.abs(scaled.T @ J @ scaled - J).max() < 1e-11 * max(1.0, np.abs(scaled).max() ** 2)
    differences = central_differences(LEO, 0.25, (10.0, 1e-2), True, method=method, step=30.0, forces=SEED)
    assert block_error(run.stm[-1], differences) < 1e-8


def test_a_gp_element_set_takes_it_with_a_numerical_method():
    from morvantic import gp

    (entry,) = gp.read("ISS (ZARYA)\n1 25544U 98067A   24001.50000000  .00016717  00000-0  30270-3 0  9999\n"
                       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815645432129\n")
    run = propagate(entry, "2024-01-01T12:00:00", duration=3600.0, method="rk1012", stm=True)
    assert run.stm.shape == (len(run), 6, 6)
    (batch,) = propagate_many([entry], "2024-01-01T12:00:00", duration=3600.0, method="rk1012", stm=True)
    assert batch.stm.tobytes() == run.stm.tobytes()
    with pytest.raises(ValueError, match="'sgp4' is an analytical theory"):
        propagate(entry, "2024-01-01T12:00:00", duration=3600.0, method="sgp4", stm=True)


def test_parameters_need_stm():
    with pytest.raises(ValueError, match="stm=True"):
        propagate(LEO, DAY0, DAY0 + 0.1, stm_parameters=("drag_coefficient",))
    with pytest.raises(TypeError, match="stm must be"):
        propagate(LEO, DAY0, DAY0 + 0.1, stm="yes")


def test_a_trajectory_pickles_with_its_matrices():
    import pickle

    trajectory = propagate(LEO, DAY0, DAY0 + 0.1, stm=True)
    copy = pickle.loads(pickle.dumps(trajectory))
    assert copy.stm.tobytes() == trajectory.stm.tobytes()
    assert copy.sample_stm(100.0).tobytes() == trajectory.sample_stm(100.0).tobytes()


def test_the_velocity_dependent_drag_against_central_differences():
    # Drag reads the velocity: the lower-right block carries d a / d v. Fixed steps, so that the
    # differences see the map Phi differentiates (an adaptive pair's steps move with the start).
    forces = [PointMass(), J2(), Drag("exponential")]
    craft = morvantic.Spacecraft(mass=100.0, aerodynamic_area=2.0, drag_coefficient=2.2)
    state = np.array(morvantic.state_from_elements(6678137.0, 0.001, 51.6, 30.0, 40.0, 0.0, degrees=True))
    options = {"spacecraft": craft, "method": "rk4", "step": 10.0}
    phi = propagate(state, DAY0, DAY0 + 0.05, forces=forces, stm=True, **options).stm[-1]
    plain = propagate(state, DAY0, DAY0 + 0.05, forces=[PointMass(), J2()], stm=True, **options).stm[-1]
    differences = central_differences(state, 0.05, (10.0, 1e-2), True, forces=forces, **options)
    assert block_error(phi, differences) < 1e-7
    assert block_error(plain, differences) > 1e-5  # drag's part of Phi is far above the check's tolerance


def test_the_command_line_writes_phi_at_the_ephemeris_points(tmp_path):
    import subprocess
    import sys

    from morvantic import _stm_files

    for name in ("phi.csv", "phi.json"):
        result = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--start", "2024-03-01T00:00:00",
                                 "--days", "0.05", "--every", "300", "--output", str(tmp_path / "e.csv"),
                                 "--stm", str(tmp_path / name)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        t, jd, phi = _stm_files.read(str(tmp_path / name))
        ephemeris = np.loadtxt(tmp_path / "e.csv", delimiter=",", skiprows=1, usecols=0, ndmin=1)
        assert len(t) == len(ephemeris) and (phi[0] == np.eye(6)).all()
        assert max(abs(float(exact_determinant(matrix)) - 1.0) for matrix in phi) < 1e-10
    wrong = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--days", "0.05",
                            "--output", str(tmp_path / "e.csv"), "--stm", str(tmp_path / "phi.txt")],
                           capture_output=True, text=True)
    assert wrong.returncode == 2 and ".csv or .json" in wrong.stderr


@pytest.mark.parametrize("state", [LEO, MOLNIYA], ids=["leo", "molniya"])
def test_heyokas_variational_equations_agree(state, tmp_path):
    times = [0.0, 21600.0, 43200.0, 86400.0]
    answer = heyoka_variational.run(state, times, str(tmp_path))
    if answer is None:
        pytest.skip("heyoka (the oracles' venv) is not installed")
    theirs = answer[0]
    for method in ("rk1012", "taylor"):
        ours = propagate(state, DAY0, DAY0 + 1.0, method=method, forces=SEED, stm=True).sample_stm(times)
        for mine, reference in zip(ours[1:], theirs[1:]):
            assert block_error(mine, reference) < 1e-9, method
