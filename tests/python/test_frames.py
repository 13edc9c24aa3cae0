"""Frames: ITRF against astropy's GCRS to ITRS, velocities against the derivative of the
positions, round trips, the CIP's interpolation, Earth-orientation data and what the results say
of them, geodetic coordinates on WGS84, and bad input."""

import sys
import warnings

import erfa
import numpy as np
import pytest

from morvantic import EarthOrientationWarning, Epoch, _warnings, frames, propagate, state_from_elements

LEO = state_from_elements(6778137.0, 0.0005, 51.64, 247.46, 130.54, 325.03, degrees=True)
GEO = state_from_elements(42164137.0, 0.0002, 0.05, 10.0, 20.0, 30.0, degrees=True)


@pytest.fixture(scope="module")
def runs():
    return {name: propagate(state, "2024-03-01T00:00:00", duration=86400.0, every=60.0)
            for name, state in (("leo", LEO), ("geo", GEO))} | {
        "leap": propagate(LEO, "2016-12-31T22:00:00", "2017-01-01T02:00:00", every=30.0)}


def astropy_itrs(trajectory):
    """Positions and velocities of astropy's GCRS to ITRS, with the same IERS table."""
    pytest.importorskip("astropy")
    astropy_iers_data = pytest.importorskip("astropy_iers_data")
    import astropy.units as u
    from astropy.coordinates import GCRS, ITRS, CartesianDifferential, CartesianRepresentation
    from astropy.utils import iers

    with iers.conf.set_temp("auto_download", False), \
            iers.earth_orientation_table.set(iers.IERS_A.open(astropy_iers_data.IERS_A_FILE)):
        time = trajectory.epochs.to_astropy()
        states = CartesianRepresentation(trajectory.position.T * u.m,
                                         differentials=CartesianDifferential(trajectory.velocity.T * u.m / u.s))
        itrs = GCRS(states, obstime=time).transform_to(ITRS(obstime=time))
        return itrs.cartesian.xyz.to_value(u.m).T, itrs.velocity.d_xyz.to_value(u.m / u.s).T


@pytest.mark.parametrize("name", ["leo", "geo", "leap"])
def test_itrf_agrees_with_astropy(runs, name, monkeypatch):
    trajectory = runs[name]
    position, velocity = astropy_itrs(trajectory)
    observed = trajectory.in_frame("ITRF")
    # astropy leaves out the IERS table's celestial pole offsets dX, dY (some 0.1 to 0.5 mas,
    # centimetres at these distances); without them the two transformations are one.
    assert 1e-4 < np.abs(observed.position - position).max() < 0.1
    monkeypatch.setattr(frames._Table, "offsets", lambda self, mjd, fraction: (0.0 * mjd, 0.0 * mjd))
    mine = trajectory.in_frame("ITRF")
    assert np.abs(mine.position - position).max() < 1e-5  # m
    # astropy differentiates its transformation numerically; the difference is its step's error
    assert np.abs(mine.velocity - velocity).max() < 2e-5  # m/s
    assert "finals2000A" in mine.metadata["earth_orientation"] and mine.metadata["frame"] == "ITRF"


@pytest.mark.parametrize("name", ["leo", "geo"])
def test_itrf_velocity_is_the_derivative_of_the_itrf_position(runs, name):
    trajectory = runs[name]
    t = np.linspace(100.0, 86000.0, 50)

    def derivative(h):
        return (trajectory.in_frame("ITRF", t + h).position - trajectory.in_frame("ITRF", t - h).position) / (2 * h)

    # Richardson's extrapolation of central differences: an error of order h^4, some 1e-9 m/s in
    # LEO, beside erfa.era00's rounding of about 2e-14 rad, 1 um at GEO, over the 1 s of the step
    extrapolated = (4.0 * derivative(0.5) - derivative(1.0)) / 3.0
    assert np.abs(extrapolated - trajectory.in_frame("ITRF", t).velocity).max() < 5e-6


@pytest.mark.parametrize("frame", ["ITRF", "EME2000", "GCRF"])
def test_round_trips_through_each_frame(runs, frame):
    trajectory = runs["leo"]
    there = trajectory.in_frame(frame)
    back = frames.convert(there.y, there.epochs, "GCRF", source=frame)
    assert np.abs(back.position - trajectory.position).max() < 1e-7
    assert np.abs(back.velocity - trajectory.velocity).max() < 1e-10
    assert (frame == "GCRF") == (there.y.tobytes() == trajectory.y.tobytes())


def test_eme2000_is_the_frame_bias_of_iau_2006(runs):
    trajectory = runs["leo"]
    bias = erfa.bp06(2451545.0, 0.0)[0]
    eme = trajectory.in_frame("j2000")
    np.testing.assert_allclose(eme.position, trajectory.position @ bias.T, rtol=0, atol=1e-8)
    shift = np.linalg.norm(eme.position - trajectory.position, axis=1) / np.linalg.norm(trajectory.position, axis=1)
    assert 1.0e-7 < shift.max() < 1.2e-7  # some 23 milliarcseconds


def test_the_cip_is_interpolated_between_nodes_to_far_below_a_micrometre():
    epochs = Epoch("2024-03-01T00:00:00", "TT") + np.linspace(0.0, 30 * 86400.0, 20_000)
    tt = epochs.tt
    direct = erfa.xys06a(tt.jd1, tt.jd2)
    interpolated = frames._cip(tt.jd1, tt.jd2)
    assert max(np.abs(a - b).max() for a, b in zip(direct, interpolated)) < 5e-14  # rad: 0.3 um at 7000 km


def test_many_states_cost_one_series_a_node(monkeypatch):
    calls = []
    real = erfa.xys06a
    monkeypatch.setattr(frames.erfa, "xys06a", lambda a, b: calls.append(np.size(a)) or real(a, b))
    epochs = Epoch("2024-03-01T00:00:00") + np.linspace(0.0, 86400.0, 100_000)
    frames.convert(np.tile(LEO, (100_000, 1)), epochs, "ITRF")
    assert sum(calls) <= 24  # a node every 90 minutes and the ends, not one evaluation per state


def test_earth_orientation_data_are_named_and_change_what_they_should(runs, monkeypatch):
    trajectory = runs["leo"]
    iers, zero = trajectory.in_frame("ITRF"), trajectory.in_frame("ITRF", earth_orientation="zero")
    assert zero.metadata["earth_orientation"] == "none: UT1-UTC and polar motion taken as 0 (asked for)"
    # UT1-UTC turns the Earth about its axis by omega * dut1, polar motion about two axes in the
    # equator: their small angles move a point by at most their norm times its distance
    dut1, xp, yp, _ = frames._iers_table().at(np.array([60370.0]), np.array([0.5]))
    angle = float(np.sqrt((7.292115e-5 * dut1[0]) ** 2 + xp[0] ** 2 + yp[0] ** 2))
    turned = np.linalg.norm(iers.position - zero.position, axis=1)
    assert 1.0 < turned.max() == pytest.approx(angle * np.linalg.norm(trajectory.position, axis=1).mean(), rel=0.05)
    monkeypatch.setattr(frames, "_TABLE", [])
    monkeypatch.setitem(sys.modules, "astropy_iers_data", None)
    monkeypatch.setattr(_warnings, "_said", set())
    with pytest.warns(EarthOrientationWarning) as caught:
        missing = trajectory.in_frame("ITRF")
        trajectory.in_frame("ITRF")  # once per process
        trajectory.geodetic()
    assert len(caught) == 1 and caught[0].filename == __file__
    assert "astropy-iers-data is not installed" in str(caught[0].message)
    assert f"{trajectory.epochs[0].utc.iso(3)} to {trajectory.epochs[-1].utc.iso(3)} UTC" in str(caught[0].message)
    assert missing.metadata["earth_orientation"] == ("none: UT1-UTC and polar motion taken as 0 "
                                                     "(astropy-iers-data is not installed)")
    assert missing.y.tobytes() == zero.y.tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # zeros asked for are no surprise
        trajectory.in_frame("ITRF", earth_orientation="zero")
    with pytest.raises(ImportError, match="pip install astropy-iers-data"):
        trajectory.in_frame("ITRF", earth_orientation="iers")


def test_epochs_beyond_the_table_take_its_nearest_values_and_say_so(monkeypatch):
    monkeypatch.setattr(_warnings, "_said", set())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        propagate(LEO, "2024-01-01T00:00:00", duration=600.0, every=300.0).in_frame("ITRF")
    with pytest.warns(EarthOrientationWarning) as caught:  # from the run's pole of date, or the frames
        far = propagate(LEO, "2040-01-01T00:00:00", duration=600.0, every=300.0)
        states = far.in_frame("ITRF")
        far.geodetic()
    assert states.metadata["earth_orientation_outside"] == "3 epochs outside the table take its nearest values"
    table = frames._iers_table()
    message = str(caught[0].message)
    assert len(caught) == 1 and caught[0].filename == __file__
    assert "epochs (2039-12-31" in message or "epochs (2040-01-01T00:00:00.000" in message
    assert "lie outside the IERS table" in message and f"MJD {table.mjd[0]:.0f} to {table.mjd[-1]:.0f}" in message


@pytest.mark.parametrize("xyz", [[6378137.0, 0.0, 0.0], [0.0, 0.0, 6356752.314245179], [0.0, 0.0, -7e6],
                                 [-7e6, 1e-9, 0.0], [4e6, 3e6, 4.5e6], [42164e3, 10.0, -3e4], [1e5, 2e5, -3e5]])
def test_geodetic_coordinates_round_trip_to_the_last_bits(xyz):
    geodetic = frames.geodetic_from_itrf(xyz)
    back = frames.itrf_from_geodetic(*geodetic)
    # a few units in the last place of the coordinates or of the Earth's radius (1e-9 m is one
    # unit at 7000 km); a point deep inside the Earth has a height of thousands of km
    assert np.abs(back - xyz).max() <= 8 * np.spacing(max(np.abs(xyz).max(), 6378137.0))
    assert -180.0 < geodetic.longitude <= 180.0


def test_geodetic_coordinates_at_known_points_and_over_many():
    a, f = erfa.eform(1)
    both = frames.geodetic_from_itrf([[a + 1000.0, 0.0, 0.0], [0.0, 0.0, -a * (1 - f) - 500.0]])
    assert both.latitude.tolist() == [0.0, -90.0] and both.longitude[0] == 0.0
    assert both.height.tolist() == pytest.approx([1000.0, 500.0], abs=1e-9)
    rng = np.random.default_rng(11)
    latitude, longitude = rng.uniform(-90, 90, 100_000), rng.uniform(-180, 180, 100_000)
    height = rng.uniform(-1e4, 3.6e7, 100_000)
    again = frames.geodetic_from_itrf(frames.itrf_from_geodetic(latitude, longitude, height))
    assert np.abs(again.height - height).max() < 2e-8 and np.abs(again.latitude - latitude).max() < 1e-13
    # erfa.gc2gd alone is some 1 mm off at geostationary height; the refined one agrees with it near the surface
    low = frames.itrf_from_geodetic(latitude[:1000], longitude[:1000], 500.0)
    lon, lat, h = erfa.gc2gd(1, low)
    assert np.abs(frames.geodetic_from_itrf(low).height - h).max() < 1e-6


def test_geodetic_height_is_not_the_spherical_altitude(runs):
    trajectory = runs["leo"]
    geodetic = trajectory.geodetic()
    spherical = np.linalg.norm(trajectory.position, axis=1) - 6378137.0
    # at 51.6 deg the ellipsoid lies some 14 km below the equatorial radius
    assert (geodetic.height - spherical).max() == pytest.approx(14.0e3, abs=1.0e3)
    assert np.abs(geodetic.latitude).max() == pytest.approx(51.8, abs=0.2)


@pytest.mark.parametrize("call, exception, words", [
    (lambda t: t.in_frame("MOD"), ValueError, "frame must be one of GCRF, EME2000, ITRF"),
    (lambda t: t.in_frame(3), TypeError, "frame must be a frame name"),
    (lambda t: t.in_frame("ITRF", earth_orientation="daily"), ValueError, "earth_orientation must be one of"),
    (lambda t: frames.convert(np.zeros((2, 5)), t.epoch, "ITRF"), ValueError, "shape"),
    (lambda t: frames.convert(t.y[:3], t.epochs[:2], "ITRF"), ValueError, "one epoch or one per state"),
    (lambda t: propagate(LEO, 0.0, 0.01).in_frame("ITRF"), ValueError, "ITRF needs UT1"),
    (lambda t: propagate(LEO, 0.0, 0.01).geodetic(), ValueError, "ITRF needs UT1"),
    (lambda t: t.in_frame("GCRF").geodetic(), ValueError, "geodetic coordinates need Earth-fixed states"),
])
def test_bad_frames_and_epochs_are_refused(runs, call, exception, words):
    with pytest.raises(exception, match=words):
        call(runs["leo"])


def test_every_output_names_its_earth_orientation_data(tmp_path):
    import json

    from morvantic.cli import main
    from morvantic.events import Node

    description = frames.earth_orientation_description()
    assert description.startswith("IERS finals2000A.all of astropy-iers-data")
    run = propagate(LEO, "2024-03-01T00:00:00", duration=6000.0, events=[Node()])
    assert run.events.metadata["earth_orientation"] == description
    pytest.importorskip("pandas")
    assert run.events.to_dataframe().attrs["earth_orientation"] == description
    for kind in ("json", "oem", "parquet"):
        if kind == "parquet":
            pytest.importorskip("pyarrow")
        path = tmp_path / f"run.{kind}"
        assert main(["propagate", "--days", "0.01", "--format", kind, "--output", str(path)]) == 0  # GCRF
        if kind == "json":
            assert json.loads(path.read_text())["earth_orientation"] == description
        elif kind == "oem":
            assert f"COMMENT Earth orientation: {description}" in path.read_text()
        else:
            import pyarrow.parquet as pq

            assert pq.read_schema(path).metadata[b"morvantic.earth_orientation"] == description.encode()
