"""Trajectory: immutability, views, sampling between points, elements and the data frame."""

import math
import sys

import numpy as np
import pytest

from morvantic import EARTH_J2, EARTH_MU, EARTH_RADIUS, Trajectory, propagate, state_from_elements

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
JD = 2460000.5


@pytest.fixture(scope="module")
def leo_day():
    return propagate(LEO, JD, JD + 1.0)


def test_trajectory_is_immutable(leo_day):
    with pytest.raises(AttributeError):
        leo_day.t = np.zeros(3)
    with pytest.raises(AttributeError):
        del leo_day.method
    for array in (leo_day.t, leo_day.jd, leo_day.y, leo_day.position, leo_day.velocity):
        with pytest.raises(ValueError):
            array[0] = 1.0
    for array in (leo_day.t, leo_day.y):
        with pytest.raises(ValueError):
            array.flags.writeable = True


def test_views_length_and_repr(leo_day):
    assert np.shares_memory(leo_day.position, leo_day.y) and np.shares_memory(leo_day.velocity, leo_day.y)
    assert leo_day.position.shape == leo_day.velocity.shape == (len(leo_day), 3)
    assert leo_day.y.shape == (len(leo_day), 6) and leo_day.t.shape == leo_day.jd.shape == (len(leo_day),)
    assert leo_day.method == "rk1012" and leo_day.steps == len(leo_day) - 1
    text = repr(leo_day)
    assert text == (f"Trajectory(method='rk1012', points={len(leo_day)}, steps={leo_day.steps}, span=86400 s, "
                    f"epochs 2460000.5 to 2460001.5 days)")


def test_sample_matches_direct_propagation_within_a_millimetre(leo_day):
    rng = np.random.default_rng(3)
    for elapsed in rng.uniform(0.0, 86400.0, 12):
        direct = propagate(LEO, JD, JD + elapsed / 86400.0)
        # An epoch near 2.46e6 days resolves 40 us, so compare at the instant the direct run reached.
        sampled = leo_day.sample(direct.t[-1])
        assert np.linalg.norm(sampled[:3] - direct.y[-1][:3]) < 1e-3
        assert np.linalg.norm(sampled[3:] - direct.y[-1][3:]) < 1e-4


def test_sample_converges_at_tenth_order_in_position_and_ninth_in_velocity():
    dense = propagate(LEO, 0.0, 0.5, method="yoshida8", step=5.0)
    errors = []
    for stride in (100, 200):  # 500 s and 1000 s between points; shorter ones reach the roundings
        sparse = Trajectory(dense.t[::stride], dense.jd[::stride], dense.y[::stride], "yoshida8", 0, 5.0 * stride)
        count = len(sparse) - 1
        # At a quarter of each interval: at the midpoint the velocity error is a sixth-order one.
        difference = sparse.sample(dense.t[stride // 4::stride][:count]) - dense.y[stride // 4::stride][:count]
        errors.append([np.abs(difference[:, :3]).max(), np.abs(difference[:, 3:]).max()])
    position_order, velocity_order = np.log2(np.array(errors[1]) / np.array(errors[0]))
    assert 9.5 < position_order < 10.5
    assert 8.5 < velocity_order < 9.5


def test_sample_at_stored_points_and_shapes(leo_day):
    assert leo_day.sample(leo_day.t).tolist() == leo_day.y.tolist()
    assert leo_day.sample(1000.0).shape == (6,)
    assert leo_day.sample(np.full((2, 3), 1000.0)).shape == (2, 3, 6)
    assert leo_day.sample([]).shape == (0, 6)
    # The summed time axis ends a few ulp away from the nominal span; the span itself samples.
    np.testing.assert_allclose(leo_day.sample(86400.0), leo_day.y[-1], rtol=1e-12)


def test_sample_of_a_single_point():
    single = propagate(LEO, JD, JD)
    assert single.sample([0.0, 0.0]).tolist() == [LEO, LEO]
    with pytest.raises(ValueError, match="span"):
        single.sample(1.0)


@pytest.mark.parametrize("times, exception", [(-1.0, ValueError), (86400.001, ValueError), (math.nan, ValueError),
                                              ("noon", ValueError), ([0.0, None], TypeError)])  # a string is an epoch
def test_sample_refuses_times_outside_the_span(leo_day, times, exception):
    with pytest.raises(exception, match="times"):
        leo_day.sample(times)


def test_elements_show_the_j2_regression_of_the_node():
    a, e, i = 6778137.0, 0.0005, math.radians(51.64)
    trajectory = propagate(state_from_elements(a, e, i, 1.0, 0.5, 0.0), 0.0, 1.0)
    elements = trajectory.elements()
    assert elements.shape == (len(trajectory), 6)
    rate = np.polyfit(trajectory.t, np.unwrap(elements[:, 3]), 1)[0]
    p = a * (1 - e * e)
    secular = -1.5 * math.sqrt(EARTH_MU / a**3) * EARTH_J2 * (EARTH_RADIUS / p) ** 2 * math.cos(i)
    assert rate == pytest.approx(secular, rel=0.01)
    np.testing.assert_allclose(np.radians(trajectory.elements(degrees=True)[:, 2:]), elements[:, 2:], rtol=1e-14)


def test_to_dataframe(leo_day):
    pandas = pytest.importorskip("pandas")
    frame = leo_day.to_dataframe()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == ["t", "jd", "utc", "x", "y", "z", "vx", "vy", "vz"]
    assert frame["vz"].tolist() == leo_day.y[:, 5].tolist() and frame["jd"].tolist() == leo_day.jd.tolist()
    assert (frame["utc"].to_numpy() == leo_day.utc).all() and str(frame["utc"].iloc[0]) == "2023-02-24 23:58:50.816000"
    # A day count before 1960 has no UTC: the column is left out, as in an event table.
    early = propagate(leo_day.y[0], 0.0, duration=600.0).to_dataframe()
    assert list(early.columns) == ["t", "jd", "x", "y", "z", "vx", "vy", "vz"]


def test_to_dataframe_names_the_missing_dependency(leo_day, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="pandas"):
        leo_day.to_dataframe()
