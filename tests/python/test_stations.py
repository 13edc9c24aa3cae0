"""Ground stations: look angles against astropy's topocentric AltAz, range rate against the
derivative of the range, an overhead pass, epochs given, and bad stations."""

import copy
import pickle

import numpy as np
import pytest

from morvantic import Epoch, GroundStation, frames, propagate, state_from_elements

LEO = state_from_elements(6778137.0, 0.0005, 51.64, 247.46, 130.54, 325.03, degrees=True)
STATION = GroundStation(52.2, 4.4, 30.0, name="Noordwijk")


@pytest.fixture(scope="module")
def day():
    return propagate(LEO, "2024-03-01T00:00:00", duration=86400.0, every=30.0)


def test_look_angles_agree_with_astropy_altaz(day):
    pytest.importorskip("astropy")
    astropy_iers_data = pytest.importorskip("astropy_iers_data")
    import astropy.units as u
    from astropy.coordinates import ITRS, AltAz, CartesianRepresentation, EarthLocation
    from astropy.utils import iers

    angles = STATION.look_angles(day)
    itrf = day.in_frame("ITRF").position
    with iers.conf.set_temp("auto_download", False), \
            iers.earth_orientation_table.set(iers.IERS_A.open(astropy_iers_data.IERS_A_FILE)):
        time = day.epochs.to_astropy()
        site = EarthLocation.from_geodetic(STATION.longitude * u.deg, STATION.latitude * u.deg, STATION.height * u.m)
        topocentric = CartesianRepresentation((itrf - site.get_itrs(time).cartesian.xyz.to_value(u.m).T).T * u.m)
        seen = ITRS(topocentric, obstime=time, location=site).transform_to(AltAz(obstime=time, location=site))
    assert np.abs(angles.elevation - seen.alt.to_value(u.deg)).max() < 1e-7
    azimuth = (angles.azimuth - seen.az.to_value(u.deg) + 180.0) % 360.0 - 180.0
    assert np.abs(azimuth[np.abs(angles.elevation) < 89.0]).max() < 1e-6
    assert np.abs(angles.range - seen.distance.to_value(u.m)).max() < 1e-6
    assert ((0.0 <= angles.azimuth) & (angles.azimuth < 360.0)).all()
    assert angles.epochs.shape == (len(day),) and "earth_orientation" in angles.metadata


def test_range_rate_is_the_derivative_of_the_range(day):
    epochs = day.epoch + np.linspace(600.0, 85000.0, 40)

    def derivative(h):
        return (STATION.look_angles(day, epochs + h).range - STATION.look_angles(day, epochs - h).range) / (2 * h)

    angles = STATION.look_angles(day, epochs)
    extrapolated = (4.0 * derivative(0.5) - derivative(1.0)) / 3.0  # Richardson: an error of order h^4
    assert np.abs(extrapolated - angles.range_rate).max() < 1e-5  # m/s
    assert np.abs(angles.range_rate).max() < 7800.0


def test_a_station_under_the_satellite_sees_it_overhead(day):
    t = 4321.0
    below = day.geodetic([t])
    station = GroundStation(below.latitude[0], below.longitude[0], 100.0)
    angles = station.look_angles(day, day.epoch + t)
    assert angles.elevation[0] == pytest.approx(90.0, abs=1e-6)
    assert angles.range[0] == pytest.approx(below.height[0] - 100.0, abs=1e-6)
    under = frames.itrf_from_geodetic(below.latitude[0], below.longitude[0], 100.0)
    np.testing.assert_allclose(station.position, under)


def test_epochs_in_any_spelling_within_the_span(day):
    by_text = STATION.look_angles(day, ["2024-03-01T01:00:00", "2024-03-01T02:00:00"])
    by_epoch = STATION.look_angles(day, Epoch("2024-03-01T01:00:00") + np.array([0.0, 3600.0]))
    by_time = STATION.look_angles(day.__class__(day.t, day.jd, day.y, day.method, day.steps, day.step, day.mass,
                                                day.epoch), day.epoch + np.array([3600.0, 7200.0]))
    for other in (by_epoch, by_time):
        np.testing.assert_allclose(np.array(by_text), np.array(other), rtol=0, atol=1e-6)
    with pytest.raises(ValueError, match="epochs must lie within the trajectory's span"):
        STATION.look_angles(day, "2024-03-03T00:00:00")


@pytest.mark.parametrize("arguments, exception, words", [
    ((91.0, 0.0), ValueError, "latitude must lie within"),
    ((float("nan"), 0.0), ValueError, "latitude must be a finite number"),
    ((0.0, float("inf")), ValueError, "longitude must be a finite number"),
    ((0.0, 0.0, "high"), TypeError, "height must be a real number"),
    ((0.0, 0.0, 0.0, 7), TypeError, "name must be a string"),
])
def test_bad_stations_are_refused(arguments, exception, words):
    with pytest.raises(exception, match=words):
        GroundStation(*arguments)


def test_a_station_is_immutable_and_copies():
    with pytest.raises(AttributeError, match="immutable"):
        STATION.latitude = 0.0
    for other in (copy.deepcopy(STATION), pickle.loads(pickle.dumps(STATION))):
        assert repr(other) == "GroundStation(52.2, 4.4, 30.0, name='Noordwijk')"
        assert other.position.tobytes() == STATION.position.tobytes()
