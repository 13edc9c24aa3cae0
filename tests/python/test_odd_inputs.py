"""Inputs a new user gives: astropy Quantities, modified Julian dates, longitudes beyond 180,
epochs where times are asked for, and the words for a crossing's direction."""

import datetime
import warnings

import numpy as np
import pytest

import morvantic
from morvantic import EpochWarning, Epoch, GroundStation, _warnings, events, propagate, propagate_many

LEO = [6778137.0, 0.0, 0.0, 0.0, 4763.3, 6009.8]
START = "2024-03-01T00:00:00"


@pytest.fixture
def fresh_process(monkeypatch):
    monkeypatch.setattr(_warnings, "_said", set())


# Quantities ------------------------------------------------------------------------------------

def test_quantities_are_converted_by_their_units():
    u = pytest.importorskip("astropy.units")
    plain = propagate(LEO, START, duration=600.0)
    km, kms = [v / 1e3 for v in LEO[:3]] * u.km, [v / 1e3 for v in LEO[3:]] * u.km / u.s
    for state in ((km, kms), list(km) + list(kms), (km.to(u.au), kms.to(u.m / u.s))):
        converted = propagate(state, START, duration=600.0)
        assert np.allclose(converted.y[[0, -1]], plain.y[[0, -1]], rtol=1e-12, atol=1e-5)  # steps may differ
    batch = propagate_many((np.vstack([km, 2 * km]), np.vstack([kms, kms / 1.4])), START, duration=600.0)
    assert batch[0].y.tobytes() == plain.y.tobytes()
    assert batch[1].y[0, 0] == pytest.approx(2 * LEO[0])
    assert propagate_many([(km, kms)], START, duration=600.0)[0].y.tobytes() == plain.y.tobytes()


@pytest.mark.parametrize("state, message", [
    (lambda u: np.array([6778.137, 0, 0, 0, 4.7633, 6.0098]) * u.km, "one Quantity in km, which cannot be both"),
    (lambda u: ([6778.137, 0, 0] * u.s, [0, 4.7633, 6.0098] * u.km / u.s), "position must be a length"),
    (lambda u: ([6778.137, 0, 0] * u.km, [0, 4.7633, 6.0098] * u.km), "velocity must be a velocity"),
    (lambda u: ([6778.137, 0, 0] * u.km, [0, 4.7633, 6.0098] * u.dimensionless_unscaled),
     "velocity must be a velocity .* no unit"),
    (lambda u: [6778.137 * u.km, 0.0, 0.0, 0.0, 4.7633, 6.0098], "mixes Quantities and plain numbers"),
])
def test_quantities_without_a_length_or_velocity_are_refused(state, message):
    u = pytest.importorskip("astropy.units")
    with pytest.raises(ValueError, match=message):
        propagate(state(u), START, duration=60.0)
    with pytest.raises(ValueError, match=message):
        propagate_many([state(u)], START, duration=60.0)


# Julian dates that are not ---------------------------------------------------------------------

def test_a_start_that_looks_like_a_modified_julian_date_is_warned_about_with_its_date(fresh_process):
    with pytest.warns(EpochWarning, match=r"start=60370.0 .* modified Julian date, it is the Julian date "
                                          r"2460370.5 \(2024-03-01T00:00:00.000 TT\)") as caught:
        propagate(LEO, 60370.0, 60370.01)
    assert caught[0].filename == __file__
    with pytest.warns(EpochWarning, match="before 1900") as caught:  # a day count: said once
        propagate(LEO, 0.0, 0.01)
        propagate(LEO, 0.5, 0.6)
    assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        propagate(LEO, 2460370.5, 2460370.51)
        propagate(LEO, START, duration=60.0)
        propagate(LEO, Epoch(60370.0), duration=60.0)  # an Epoch made by hand is what it says


# Stations -------------------------------------------------------------------------------------

@pytest.mark.parametrize("longitude, normalised", [(400.0, 40.0), (-190.0, 170.0), (180.0, 180.0),
                                                   (-180.0, 180.0), (540.0, 180.0), (-0.0, 0.0), (359.5, -0.5)])
def test_station_longitudes_are_normalised(longitude, normalised):
    station = GroundStation(10.0, longitude)
    assert station.longitude == normalised and repr(station) == f"GroundStation(10.0, {normalised!r}, 0.0)"
    assert np.allclose(station.position, GroundStation(10.0, normalised).position, rtol=0, atol=1e-6)


@pytest.mark.parametrize("latitude", [90.0001, -91.0, 400.0])
def test_latitudes_beyond_the_poles_are_refused(latitude):
    with pytest.raises(ValueError, match="latitude must lie within"):
        GroundStation(latitude, 0.0)


# Epochs where times are asked for -------------------------------------------------------------

def test_epochs_are_taken_wherever_times_are():
    trajectory = propagate(LEO, START, duration=3600.0)
    seconds = np.array([0.0, 600.0, 1800.5])
    epochs = trajectory.epoch + seconds
    for given in (epochs, ["2024-03-01T00:00:00", "2024-03-01T00:10:00", "2024-03-01T00:30:00.5"],
                  np.array(["2024-03-01T00:00", "2024-03-01T00:10", "2024-03-01T00:30:00.5"], dtype="datetime64[ms]"),
                  [datetime.datetime(2024, 3, 1), datetime.datetime(2024, 3, 1, 0, 10),
                   datetime.datetime(2024, 3, 1, 0, 30, 0, 500000)]):
        # An epoch's seconds since the start are exact to some 1e-11 s: micrometres at orbital speed.
        assert np.allclose(trajectory.elapsed(given), seconds, rtol=0, atol=1e-10)
        assert np.allclose(trajectory.sample(given), trajectory.sample(seconds), rtol=0, atol=1e-6)
        assert np.allclose(trajectory.in_frame("ITRF", given).y, trajectory.in_frame("ITRF", seconds).y, rtol=0,
                           atol=1e-6)
        assert np.allclose(trajectory.geodetic(given).height, trajectory.geodetic(seconds).height, rtol=0, atol=1e-6)
    assert np.allclose(trajectory.sample("2024-03-01T00:10:00"), trajectory.sample(600.0), rtol=0, atol=1e-6)
    station = GroundStation(52.0, 4.4)
    assert np.allclose(station.look_angles(trajectory, times=seconds).elevation,
                       station.look_angles(trajectory, epochs).elevation, rtol=0, atol=1e-9)
    with pytest.raises(ValueError, match="within the trajectory's span"):
        trajectory.sample("2024-03-02T00:00:00")


# Directions -----------------------------------------------------------------------------------

def test_an_altitude_takes_the_names_of_its_crossings_as_directions():
    state = morvantic.state_from_elements(6878137.0, 0.01, 51.6, 0.0, 0.0, 0.0, degrees=True)
    found = {}
    for direction in ("rising", "increasing", 1, "falling", "decreasing", -1, "both"):
        run = propagate(state, START, duration=12000.0, events=[events.Altitude(480e3, direction)])
        found[direction] = (sorted(set(run.events.name)), run.events.t.tobytes())
    assert found["rising"] == found["increasing"] == found[1] and found["rising"][0] == ["altitude_rising:480km"]
    assert found["falling"] == found["decreasing"] == found[-1] and found["falling"][0] == ["altitude_falling:480km"]
    assert found["both"][0] == ["altitude_falling:480km", "altitude_rising:480km"]
    assert repr(events.Altitude(1e5, "increasing")) == "Altitude(height=100000.0, direction='rising')"
    assert repr(events.Custom(len, "decreasing")) == "Custom(function=<built-in function len>, direction='falling', " \
                                                     "name='len')"
