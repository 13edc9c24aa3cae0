"""Classical elements: known orbits, round trips, the conventions for circular and
equatorial orbits, and refused states."""

import math

import numpy as np
import pytest

from morvantic import EARTH_MU
from morvantic.elements import elements_from_state, state_from_elements

ISS = (6778137.0, 0.0005, math.radians(51.64), math.radians(247.46), math.radians(130.54), math.radians(325.03))


def angle_error(x, y):
    return np.abs(np.mod(np.asarray(x) - y + np.pi, 2 * np.pi) - np.pi)


def assert_elements_close(got, expected, rtol=1e-12, atol=1e-12):
    got, expected = np.asarray(got), np.asarray(expected)
    np.testing.assert_allclose(got[..., 0], expected[..., 0], rtol=rtol)
    np.testing.assert_allclose(got[..., 1], expected[..., 1], rtol=rtol, atol=1e-15)
    assert np.all(angle_error(got[..., 2:], expected[..., 2:]) < atol)


def assert_states_close(got, expected, rtol=1e-12):
    for part in (slice(0, 3), slice(3, 6)):
        scale = np.linalg.norm(expected[..., part], axis=-1, keepdims=True)
        assert np.all(np.abs(got[..., part] - expected[..., part]) <= rtol * scale)


def test_circular_equatorial_orbit():
    speed = math.sqrt(EARTH_MU / 7e6)
    assert state_from_elements(7e6, 0.0, 0.0, 0.0, 0.0, 0.0).tolist() == [7e6, 0.0, 0.0, 0.0, speed, 0.0]
    np.testing.assert_allclose(state_from_elements(7e6, 0.0, 0.0, 0.0, 0.0, 90.0, degrees=True),
                               [0.0, 7e6, 0.0, -speed, 0.0, 0.0], atol=1e-9)
    assert_elements_close(elements_from_state([7e6, 0.0, 0.0, 0.0, speed, 0.0]), [7e6, 0.0, 0.0, 0.0, 0.0, 0.0])


def test_iss_like_orbit_has_the_invariants_of_its_elements():
    a, e, i, raan, argp, nu = ISS
    state = state_from_elements(*ISS)
    r, v = state[:3], state[3:]
    h = np.cross(r, v)
    p = a * (1 - e * e)
    assert np.linalg.norm(r) == pytest.approx(p / (1 + e * math.cos(nu)), rel=1e-14)
    assert v @ v / 2 - EARTH_MU / np.linalg.norm(r) == pytest.approx(-EARTH_MU / (2 * a), rel=1e-13)
    np.testing.assert_allclose(h / np.linalg.norm(h), [math.sin(i) * math.sin(raan), -math.sin(i) * math.cos(raan),
                                                       math.cos(i)], atol=1e-15)
    assert np.linalg.norm(h) == pytest.approx(math.sqrt(EARTH_MU * p), rel=1e-14)
    assert r[2] / np.linalg.norm(r) == pytest.approx(math.sin(i) * math.sin(argp + nu), rel=1e-13)
    assert_elements_close(elements_from_state(state), ISS)


def test_molniya_apogee_lies_over_the_north_at_its_slowest():
    a, e, i = 26600e3, 0.74, math.radians(63.4)
    state = state_from_elements(a, e, i, 0.0, math.radians(270.0), math.pi)
    apogee, slowest = a * (1 + e), math.sqrt(EARTH_MU * (1 - e) / (a * (1 + e)))
    np.testing.assert_allclose(state[:3], [0.0, apogee * math.cos(i), apogee * math.sin(i)], rtol=0, atol=1e-6)
    np.testing.assert_allclose(state[3:], [-slowest, 0.0, 0.0], rtol=0, atol=1e-12)
    assert_elements_close(elements_from_state(state), [a, e, i, 0.0, math.radians(270.0), math.pi])


def test_round_trips_on_non_singular_orbits():
    rng = np.random.default_rng(5)
    n = 20000
    elements = np.stack([rng.uniform(6.6e6, 4.2e7, n), rng.uniform(0.01, 0.95, n), rng.uniform(0.01, np.pi - 0.01, n),
                         rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n), rng.uniform(0, 2 * np.pi, n)], -1)
    states = state_from_elements(*elements.T)
    assert states.shape == (n, 6)
    assert_elements_close(elements_from_state(states), elements)
    assert_states_close(state_from_elements(*elements_from_state(states).T), states)


@pytest.mark.parametrize("given, expected", [
    # circular, inclined: no periapsis, so argp = 0 and nu is the argument of latitude
    ((7e6, 0.0, 0.5, 1.0, 0.7, 0.4), (7e6, 0.0, 0.5, 1.0, 0.0, 1.1)),
    # equatorial, elliptic: no node, so raan = 0 and argp is the longitude of periapsis
    ((7e6, 0.1, 0.0, 1.0, 0.5, 0.3), (7e6, 0.1, 0.0, 0.0, 1.5, 0.3)),
    # circular and equatorial: nu is the true longitude from the x axis
    ((7e6, 0.0, 0.0, 1.0, 0.5, 0.3), (7e6, 0.0, 0.0, 0.0, 0.0, 1.8)),
    # retrograde equatorial: angles run about the angular momentum, here along -z
    ((7e6, 0.1, math.pi, 1.0, 0.5, 0.3), (7e6, 0.1, math.pi, 0.0, 2 * math.pi - 0.5, 0.3)),
])
def test_conventions_for_circular_and_equatorial_orbits(given, expected):
    state = state_from_elements(*given)
    elements = elements_from_state(state)
    assert_elements_close(elements, expected, atol=1e-11)
    assert_states_close(state_from_elements(*elements), state)
    assert np.all(elements[2:] >= 0) and np.all(elements[3:] < 2 * math.pi)


def test_vectorised_shapes_and_degrees():
    states = state_from_elements(np.array([7e6, 8e6, 9e6])[:, None], [0.0, 0.2], 30.0, 40.0, 50.0, 60.0, degrees=True)
    assert states.shape == (3, 2, 6)
    elements = elements_from_state(states, degrees=True)
    assert elements.shape == (3, 2, 6)
    np.testing.assert_allclose(elements[1, 1], [8e6, 0.2, 30.0, 40.0, 50.0, 60.0], rtol=1e-12)
    np.testing.assert_allclose(np.radians(elements[..., 2:]), elements_from_state(states)[..., 2:], rtol=1e-15)


ESCAPE = math.sqrt(2 * EARTH_MU / 7e6)


@pytest.mark.parametrize("state, exception, words", [
    ([7e6, 0.0, 0.0, 0.0, 1.1 * ESCAPE, 0.0], ValueError, "hyperbolic"),
    ([[7e6, 0.0, 0.0, 0.0, 7000.0, 0.0], [7e6, 0.0, 0.0, 0.0, 2 * ESCAPE, 0.0]], ValueError, "index (1,)"),
    ([0.0, 0.0, 0.0, 0.0, 7000.0, 0.0], ValueError, "origin"),
    ([7e6, 0.0, 0.0, 100.0, 0.0, 0.0], ValueError, "radius"),
    ([7e6, 0.0, 0.0, 0.0, math.nan, 0.0], ValueError, "finite"),
    ([7e6, 0.0, 0.0, 0.0, 7000.0], ValueError, "six"),
    ("7000000", TypeError, "real numbers"),
    ([7e6, 0.0, 0.0, 0.0, "fast", 0.0], TypeError, "real numbers"),
])
def test_refused_states(state, exception, words):
    with pytest.raises(exception, match=words.replace("(", r"\(").replace(")", r"\)")):
        elements_from_state(state)


@pytest.mark.parametrize("elements, exception, words", [
    ((0.0, 0.1, 0.0, 0.0, 0.0, 0.0), ValueError, "a must be a positive"),
    ((7e6, 1.0, 0.0, 0.0, 0.0, 0.0), ValueError, "e must lie in [0, 1)"),
    ((7e6, -0.1, 0.0, 0.0, 0.0, 0.0), ValueError, "e must lie in [0, 1)"),
    ((7e6, 0.1, 4.0, 0.0, 0.0, 0.0), ValueError, "i must lie in [0, pi]"),
    ((7e6, 0.1, 0.0, math.inf, 0.0, 0.0), ValueError, "raan"),
    (("7e6", 0.1, 0.0, 0.0, 0.0, 0.0), TypeError, "a must hold real numbers"),
])
def test_refused_elements(elements, exception, words):
    with pytest.raises(exception, match=words.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        state_from_elements(*elements)
