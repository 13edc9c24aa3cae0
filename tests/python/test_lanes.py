"""Taylor, symplectic and rk4 runs in lanes (engine/fleet.cpp, taylor/taylor_lanes.h,
symplectic/symplectic_lanes.h, rk/rk_lanes.h): every satellite of a batch, at every lane width, is its own
``propagate`` bit for bit, in every output mode, with events, budgets and satellites that fail
among those that do not."""

import numpy as np
import pytest

import morvantic._blocks as _blocks
from morvantic import events, propagate, propagate_many, state_from_elements
from morvantic.errors import PropagationError

# LEO to GEO (lanes end at different steps), and one fall through the centre among them.
STATES = state_from_elements([6.778e6, 7.0e6, 2.66e7, 4.2164e7, 7.2e6, 2.4e7, 6.9e6, 1.2e7, 6.6e6, 8e6, 3e7],
                             [0.0005, 0.01, 0.01, 0.0, 0.1, 0.72, 0.001, 0.3, 0.0, 0.05, 0.2], 51.6,
                             np.linspace(0.0, 300.0, 11), 30.0, np.linspace(0.0, 330.0, 11), degrees=True).tolist()
STATES[3:3] = [[7e6, 0.0, 0.0, 0.0, 0.0, 0.0]]


def same(a, b):
    if isinstance(b, BaseException):  # the batch's error names the state, and says the same
        return type(a) is type(b) and str(a).startswith(f"states[{b.index}]: ") and str(a).endswith(str(b))
    return (a.t.tobytes(), a.jd.tobytes(), a.y.tobytes(), a.steps, a.stopped_by) == \
        (b.t.tobytes(), b.jd.tobytes(), b.y.tobytes(), b.steps, b.stopped_by)


def alone(state, index, start, options, days):
    try:
        return propagate(state, start, start + days, **options)
    except (PropagationError, MemoryError) as error:
        error.index = index
        return error


def batch_is_each_alone(start, options, days, copies, workers):
    """Every satellite of the batch, on one thread and on several, is its own propagation; some
    lanes end early (a failure, a budget or an event). Returns the propagations alone."""
    expected = [alone(state, k, start, options, days) for k, state in enumerate(STATES)]
    assert any(isinstance(e, BaseException) or e.stopped_by for e in expected)
    got = propagate_many(STATES, start, start + days, workers=1, on_error="skip", **options)
    assert all(same(a, b) for a, b in zip(got, expected))
    threaded = propagate_many(STATES * copies, start, start + days, workers=workers, on_error="skip", **options)
    assert all(same(a, b) for a, b in zip(threaded[:len(STATES)], expected))
    assert all(same(a, b) for a, b in zip(threaded, expected * copies) if not isinstance(b, BaseException))
    return expected


@pytest.mark.parametrize("lanes", [1, 4, 8, 3])
@pytest.mark.parametrize("start, kept", [
    (2460000.5, {"output": "final", "tol": 1.78e-9}),         # J2 about the Earth's axis of date
    (0.0, {"output": "final", "tol": 3e-11}),                 # the library's model
    (2460000.5, {"every": 600.0}),
    (0.0, {"tol": 1e-12}),
    (2460000.5, {"events": [events.Node(terminal=True)]}),    # lanes end at their first node crossing
    (2460000.5, {"max_points": 60}),                          # the budget stops the long runs
    (2460000.5, {"impact": True}),                            # the fall ends at the surface
    (2460000.5, {"days": -0.5, "every": 600.0}),              # back in time
])
@pytest.mark.filterwarnings("ignore::morvantic.EpochWarning")
def test_each_satellite_in_lanes_is_its_own_propagation(lanes, start, kept, monkeypatch):
    monkeypatch.setattr(_blocks, "LANES", lanes)
    options = dict(method="taylor", impact=False)
    options.update(kept)
    expected = batch_is_each_alone(start, options, options.pop("days", 0.5), copies=20, workers=4)
    if "events" in kept:
        assert {e.stopped_by for e in expected if not isinstance(e, BaseException)} == {"ascending_node",
                                                                                       "descending_node"}


@pytest.mark.parametrize("lanes", [1, 4, 8, 3])
@pytest.mark.parametrize("method", ["rk4", "verlet", "yoshida4", "yoshida8"])
@pytest.mark.parametrize("start, kept", [
    (0.0, {"output": "final"}),                               # the library's model, in lanes
    (0.0, {"step": 47.0}),                                    # rk4's last step shortened onto the end
    (0.0, {"every": 600.0}),
    (0.0, {"events": [events.Node(terminal=True)]}),          # lanes end at their first node crossing
    (0.0, {"max_points": 60}),                                # the budget stops the long runs
    (0.0, {"days": -0.25}),                                   # back in time
    (2460000.5, {"output": "final"}),                         # J2 about the Earth's axis of date
    (2460000.5, {"events": [events.Node(terminal=True)], "every": 900.0}),
    (2460000.5, {"step": 47.0, "every": 600.0}),
])
@pytest.mark.filterwarnings("ignore::morvantic.EpochWarning")
def test_each_satellite_of_a_fixed_step_batch_in_lanes_is_its_own_propagation(lanes, method, start, kept,
                                                                              monkeypatch):
    monkeypatch.setattr(_blocks, "LANES", lanes)
    options = dict(method=method, step=60.0, impact=False)
    options.update(kept)
    batch_is_each_alone(start, options, options.pop("days", 0.25), copies=5, workers=3)


@pytest.mark.parametrize("lanes", [1, 4, 8, 3])
@pytest.mark.parametrize("method, tol", [("rk45", 1e-6), ("rk1012", 1e-9)])
@pytest.mark.parametrize("start, kept", [
    (0.0, {"output": "final"}),                               # the library's model, in lanes
    (2460000.5, {"every": 600.0}),                            # J2 about the Earth's axis of date
    (2460000.5, {"events": [events.Node(terminal=True)]}),    # lanes end at their first node crossing
    (0.0, {"max_points": 60}),                                # the budget stops the long runs
    (2460000.5, {"days": -0.25, "output": "final"}),          # back in time
])
@pytest.mark.filterwarnings("ignore::morvantic.EpochWarning")
def test_each_satellite_of_an_adaptive_runge_kutta_batch_in_lanes_is_its_own_propagation(lanes, method, tol, start,
                                                                                         kept, monkeypatch):
    monkeypatch.setattr(_blocks, "LANES", lanes)
    options = dict(method=method, tol=tol, impact=False)
    options.update(kept)
    batch_is_each_alone(start, options, options.pop("days", 0.25), copies=3, workers=3)


@pytest.mark.parametrize("lanes", [1, 8])
def test_an_impact_is_found_exactly_when_the_periapsis_lies_below_the_surface(lanes, monkeypatch):
    # Under the point mass alone each orbit is its conic: equatorial, its periapsis a few metres
    # below or above the equator's surface, where the periapsis bound of each step's impact check
    # decides, and an ellipse that clears by kilometres.
    monkeypatch.setattr(_blocks, "LANES", lanes)
    depths = np.array([-30.0, -3.0, 3.0, 30.0, 3e3])
    periapsis, apoapsis = 6378137.0 + depths, 7.2e6
    states = state_from_elements((periapsis + apoapsis) / 2, (apoapsis - periapsis) / (apoapsis + periapsis), 0.0,
                                 0.0, 0.0, 180.0, degrees=True)
    runs = propagate_many(np.repeat(states, 3, axis=0), 0.0, 1.0, method="taylor", forces="point_mass", workers=1,
                          output="final")
    assert [r.stopped_by for r in runs] == [("impact" if d < 0 else None) for d in np.repeat(depths, 3)]
