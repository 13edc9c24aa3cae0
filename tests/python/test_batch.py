"""propagate_many: the same results as serial propagate calls, checks before any work."""

import sys

import numpy as np
import pytest

import morvantic._blocks as _blocks
import morvantic._library as _library
from morvantic import PropagationError, propagate, propagate_many, state_from_elements

JD = 2460000.5


@pytest.fixture(scope="module")
def fleet():
    rng = np.random.default_rng(11)
    n = 24
    return state_from_elements(rng.uniform(6.7e6, 7.5e6, n), rng.uniform(0.0, 0.02, n), rng.uniform(0.0, np.pi, n),
                               rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n))


@pytest.fixture
def no_runs(monkeypatch):
    """Records every call into the library adapters, one of which the serial and the threaded
    paths make for each state or block; a recorded call fails the test's `no_runs == []`."""
    runs = []

    def record(*args, **kwargs):
        runs.append(args)
        raise AssertionError("the library was called")

    monkeypatch.setattr(_library, "integrate", record)
    monkeypatch.setattr(_blocks, "pooled", record)  # short propagations, a block at a time on the engine's threads
    return runs


def assert_same(trajectory, expected):
    assert trajectory.method == expected.method and trajectory.steps == expected.steps
    for name in ("t", "jd", "y"):
        assert getattr(trajectory, name).tobytes() == getattr(expected, name).tobytes()


@pytest.mark.parametrize("method, workers", [("rk1012", None), ("yoshida8", 4), ("rk45", 1)])
def test_results_are_those_of_serial_calls_in_input_order(fleet, method, workers):
    options = dict(method=method, step=30.0)
    results = propagate_many(fleet, JD, JD + 0.25, workers=workers, **options)
    assert len(results) == len(fleet)
    for state, trajectory in zip(fleet, results):
        assert_same(trajectory, propagate(state, JD, JD + 0.25, **options))


def test_accepts_a_sequence_of_states_and_an_empty_one(fleet):
    states = fleet[:3].tolist()
    results = propagate_many(states, 0.0, 0.01)
    assert [trajectory.y[0].tolist() for trajectory in results] == states
    assert propagate_many([], 0.0, 1.0) == []


@pytest.mark.parametrize("states, options, exception, words", [
    ("bad", {}, TypeError, "states"),
    (5, {}, TypeError, "states"),
    (np.zeros((3, 5)), {}, ValueError, "(n, 6)"),
    ([[7e6, 0, 0, 0, 7500, 0], [0, 0, 0, 1, 1, 1]], {}, ValueError, "states[1]"),
    ([[7e6, 0, 0, 0, 7500, 0], "x"], {}, TypeError, "states[1]"),
    ([[7e6, 0, 0, 0, 7500, 0]], {"step": -1.0}, ValueError, "step"),
    ([[7e6, 0, 0, 0, 7500, 0]], {"workers": 0}, ValueError, "workers"),
    ([[7e6, 0, 0, 0, 7500, 0]], {"workers": 2.0}, TypeError, "workers"),
])
def test_bad_input_raises_before_any_propagation(states, options, exception, words, no_runs):
    with pytest.raises(exception, match=words.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        propagate_many(states, 0.0, 1.0, **options)
    assert no_runs == []


def test_unknown_options_are_a_type_error(no_runs):
    with pytest.raises(TypeError):
        propagate_many([[7e6, 0, 0, 0, 7500, 0]], 0.0, 1.0, tolerance=1e-9)


@pytest.mark.parametrize("workers", [1, 2])
def test_the_no_runs_fixture_sees_a_run(no_runs, workers):
    with pytest.raises(AssertionError):
        propagate_many([[7e6, 0, 0, 0, 7500, 0]] * 2, 0.0, 0.01, workers=workers)
    assert no_runs


@pytest.mark.parametrize("workers", [1, 3])
def test_a_failed_propagation_names_its_state(fleet, workers):
    states = list(fleet[:5]) + [np.array([7e6, 0.0, 0.0, 0.0, 0.0, 0.0])] + list(fleet[5:8])
    with pytest.raises(PropagationError, match=r"^states\[5\]: .*stopped at epoch") as raised:
        propagate_many(states, JD, JD + 1.0, workers=workers, impact=False)
    assert raised.value.index == 5
    assert JD < raised.value.epoch < JD + 1.0


def test_progress_bar(fleet, capsys):
    pytest.importorskip("tqdm")
    results = propagate_many(fleet[:6], 0.0, 0.01, progress=True, workers=2)
    assert len(results) == 6
    assert "6/6" in capsys.readouterr().err


def test_progress_without_tqdm_names_it(monkeypatch, no_runs):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError, match="tqdm"):
        propagate_many([[7e6, 0, 0, 0, 7500, 0]], 0.0, 1.0, progress=True)
    assert no_runs == []
