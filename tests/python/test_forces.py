"""Force models from Python: the registry mirrors the library's list, models compose, refuse and
pickle, every entry point takes them, and the Earth's axis of date moves J2 as the oracles do."""

import json
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest

import morvantic
from morvantic import forces as F
from morvantic import propagate, propagate_many
from morvantic.constants import EARTH_J2, EARTH_MU, EARTH_RADIUS
from morvantic.force_model import acceleration

LEO = [6778137.0, 0.0, 0.0, 0.0, 5422.42, 5422.42]
DAY = 86400.0
DATED = "2024-03-01T00:00:00"


def test_the_registry_is_the_librarys_list_in_its_order():
    from morvantic._engine import ffi, lib

    names = [ffi.string(lib.morvantic_force_term_name(k)).decode() for k in range(lib.morvantic_force_term_count())]
    assert list(F.FORCES) == names
    assert F.ForceModel([F.J6(), F.J3(), F.PointMass()]).names == ("point_mass", "j3", "j6")


@pytest.mark.parametrize("forces, error", [
    ([F.PointMass(), F.PointMass()], "listed twice"),
    ([], "at least one term"),
    ([F.PointMass(), "j2"], "force terms"),
    ("point_mass,j9", "unknown force term 'j9'"),
    ("j2:pole=x", "pole must be one of"),
    ("j2:coefficient=nan", "coefficient must be finite"),
    ("point_mass:coefficient=1", "takes no parameters"),
    ("j2:tilt=3", "unknown parameter"),
])
def test_bad_models_are_refused_by_name_before_any_work(forces, error):
    with pytest.raises((TypeError, ValueError), match=error):
        propagate(LEO, DATED, duration=60.0, forces=forces)


def test_models_compare_describe_and_pickle():
    model = F.parse("j3, point_mass, j2:pole=z")
    assert model == F.ForceModel([F.PointMass(), F.J2(pole="z"), F.J3()]) and model != F.DEFAULT_MODEL
    assert pickle.loads(pickle.dumps(model)) == model
    assert F.LIBRARY_MODEL.is_library_model and not F.DEFAULT_MODEL.is_library_model
    info = json.loads(json.dumps(model.describe()))
    assert [t["term"] for t in info["forces"]] == ["point_mass", "j2", "j3"]
    trajectory = propagate(LEO, DATED, duration=600.0, forces=model)
    copy = pickle.loads(pickle.dumps(trajectory))
    assert copy.forces == trajectory.forces and copy.metadata == trajectory.metadata
    assert copy.sample([300.0]).tobytes() == trajectory.sample([300.0]).tobytes()


def test_the_library_model_and_runs_without_dates_keep_their_bits():
    # A day count outside 1800-2200 has no Earth's axis: J2 about z, the library's own model.
    for start in (0.0, 1e6):
        default = propagate(LEO, start, duration=DAY)
        library = propagate(LEO, start, duration=DAY, forces=F.LIBRARY_MODEL)
        assert default.y.tobytes() == library.y.tobytes() and default.forces.model.is_library_model


@pytest.mark.parametrize("method", list(morvantic.INTEGRATORS))
def test_every_method_takes_the_default_and_samples_it_as_it_ran(method):
    step = {"verlet": 2.0, "yoshida4": 10.0, "rk4": 10.0}.get(method)
    streamed = propagate(LEO, DATED, duration=0.25 * DAY, method=method, step=step, every=600.0)
    points = propagate(LEO, DATED, duration=0.25 * DAY, method=method, step=step)
    assert not points.forces.model.is_library_model
    # Samples taken while the run goes and afterwards come from the same dense output (a Taylor
    # run samples its own series as it goes: the two polynomials agree to its accuracy).
    if method == "taylor":
        assert np.abs(points.sample(streamed.t) - streamed.y)[:, :3].max() < 1e-3
    else:
        assert points.sample(streamed.t).tobytes() == streamed.y.tobytes()


def test_the_earths_axis_moves_the_orbit_by_kilometres_and_every_method_agrees():
    ends = {}
    for method, step in (("rk1012", None), ("taylor", None), ("yoshida8", 30.0), ("rk45", None)):
        ends[method] = propagate(LEO, DATED, duration=DAY, method=method, step=step).y[-1, :3]
    reference = ends["rk1012"]
    for method, end in ends.items():
        assert np.linalg.norm(end - reference) < 5e-3, method  # each method's own error on this day
    about_z = propagate(LEO, DATED, duration=DAY, forces=F.LIBRARY_MODEL).y[-1, :3]
    assert 1e2 < np.linalg.norm(about_z - reference) < 1e4


def test_blocks_threads_and_single_runs_agree_under_a_model():
    model = [F.PointMass(), F.J2(), F.J3(), F.J4()]
    states = [LEO, [7.0e6, 1.0e5, 0.0, 0.0, 4000.0, 6200.0]] * 3
    many = propagate_many(states, DATED, duration=0.1 * DAY, forces=model, workers=3)
    for state, trajectory in zip(states, many):
        alone = propagate(state, DATED, duration=0.1 * DAY, forces=model)
        assert alone.y.tobytes() == trajectory.y.tobytes()


def test_accelerations_take_full_states_and_the_model_of_a_run():
    position = np.array([7.0e6, 0.0, 0.0])
    library = acceleration(position)
    # At the equator J2 adds 3/2 J2 (R/r)^2 of the central pull.
    central = EARTH_MU / 7.0e6 ** 2
    assert library[0] == pytest.approx(-central * (1 + 1.5 * EARTH_J2 * (EARTH_RADIUS / 7.0e6) ** 2), rel=1e-15)
    assert library[1] == library[2] == 0.0
    trajectory = propagate(LEO, DATED, duration=600.0, forces="point_mass,j2,j3")
    a = acceleration(trajectory.y, forces=trajectory.forces, times=trajectory.t)
    assert a.shape == (len(trajectory), 3)
    # The J2 part turns with the Earth's axis: J2 alone about z differs from it at 1e-5 of |a|.
    z = acceleration(trajectory.y, times=trajectory.t)
    assert 1e-9 < np.max(np.abs(a - z)) / np.max(np.abs(z)) < 1e-4


def test_j2_turns_the_node_at_the_rate_of_first_order_theory():
    """About the z axis the node turns at -3/2 n J2 (R/p)^2 cos i (a 30-day mean of the
    osculating node; the short-period terms average out to 1e-3 of the rate)."""
    a, e, inclination = 7.0e6, 0.001, math.radians(63.0)
    state = morvantic.state_from_elements(a, e, inclination, 0.0, 0.0, 0.0)
    trajectory = propagate(state, 0.0, 30.0, method="taylor", every=60.0, forces=F.LIBRARY_MODEL)
    node = np.unwrap(trajectory.elements()[:, 3])
    rate = np.polyfit(trajectory.t, node, 1)[0]
    n, p = math.sqrt(EARTH_MU / a ** 3), a * (1 - e * e)
    expected = -1.5 * n * EARTH_J2 * (EARTH_RADIUS / p) ** 2 * math.cos(inclination)
    assert rate == pytest.approx(expected, rel=5e-3)


def test_the_command_line_takes_forces_and_refuses_bad_ones(tmp_path):
    out = tmp_path / "e.json"
    run = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--days", "0.01", "--forces",
                          "point_mass,j2,j3", "--format", "json", "--output", str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "j3" in json.loads(out.read_text())["options"]["forces"]
    bad = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--forces", "j2,j2"], capture_output=True,
                         text=True)
    assert bad.returncode == 2 and "listed twice" in bad.stderr


# --- the gravity field as a term ------------------------------------------------------------

def test_a_field_includes_the_point_mass_and_its_zonals_and_refuses_them_beside_it():
    field = F.Gravity("EGM96", 4, 4)
    for other in (F.PointMass(), F.J2(), F.J4()):
        with pytest.raises(ValueError, match="in the gravity field EGM96 4x4 already"):
            F.ForceModel([field, other])
    assert F.ForceModel([field, F.J6()]).names == ("j6", "gravity")  # J6 is beyond its degree
    with pytest.raises(ValueError, match="order 5 is above degree 4"):
        F.Gravity("EGM96", 4, 5)
    with pytest.raises(ValueError, match="needs UT1"):
        propagate(LEO, 0.0, duration=60.0, forces=[field])  # a day count has no Earth-fixed frame


def test_a_field_of_degree_two_is_j2_about_the_earths_axis():
    """EGM96 2x0 is the point mass and EGM96's C20 in the Earth-fixed frame: against the point
    mass and J2 about the ITRF's z axis with EGM96's J2, mu and R, the orbits differ by what the
    field's own constants and C21, S21 (zero in 2x0) leave: millimetres after a day."""
    field = F.Gravity("EGM96", 2, 0)
    info = field.parameters()
    j2 = -field._field.model.c[3] * math.sqrt(5.0) * (info["mu"] / EARTH_MU) * (info["radius"] / EARTH_RADIUS) ** 2
    with_field = propagate(LEO, DATED, duration=DAY, method="taylor", tol=1e-15, forces=[field])
    with_zonal = propagate(LEO, DATED, duration=DAY, method="taylor", tol=1e-15,
                           forces=[F.PointMass(), F.J2(coefficient=j2)])
    # mu differs by 3e14 * 1e-9 relative: some metres after a day, along the track.
    assert np.linalg.norm(with_field.y[-1, :3] - with_zonal.y[-1, :3]) < 20.0


@pytest.mark.parametrize("method", ["rk1012", "taylor", "yoshida8", "rk45"])
def test_every_method_takes_a_field_and_they_agree(method):
    forces = [F.Gravity("EGM96", 8, 8)]
    reference = propagate(LEO, DATED, duration=0.25 * DAY, method="rk1012", tol=1e-13, forces=forces)
    step = 20.0 if method == "yoshida8" else None
    run = propagate(LEO, DATED, duration=0.25 * DAY, method=method, step=step, forces=forces, every=900.0)
    assert np.linalg.norm(run.y[-1, :3] - reference.y[-1, :3]) < (1.0 if method == "rk45" else 5e-3)
    assert pickle.loads(pickle.dumps(run)).forces == run.forces


def test_the_command_line_takes_a_field(tmp_path):
    out = tmp_path / "e.json"
    run = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--start", DATED, "--days", "0.01",
                          "--gravity", "EGM96:8x8", "--format", "json", "--output", str(out)], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    assert "gravity(model='EGM96', degree=8, order=8" in json.loads(out.read_text())["options"]["forces"]
    bad = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--gravity", "EGM96:8x9"],
                         capture_output=True, text=True)
    assert bad.returncode == 2 and "order 9 is above degree 8" in bad.stderr
    clash = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--start", DATED, "--gravity", "EGM96:4",
                            "--forces", "point_mass"], capture_output=True, text=True)
    assert clash.returncode == 2 and "already" in clash.stderr


@pytest.mark.parametrize("method", ["rk1012", "rk45", "yoshida8"])
def test_samples_under_the_zonals_keep_the_runs_accuracy(method):
    """every= samples come from the dense output of the model's own derivatives: within 10x the
    run's end-point error of a tight independent run (taylor at 1e-15) along the whole day."""
    forces = "point_mass,j2,j3,j4,j5,j6"
    step = 30.0 if method == "yoshida8" else None
    run = propagate(LEO, DATED, duration=DAY, method=method, step=step, every=60.0, forces=forces)
    tight = propagate(LEO, DATED, duration=DAY, method="taylor", tol=1e-15, every=60.0, forces=forces)
    errors = np.linalg.norm(run.y[:, :3] - tight.y[:, :3], axis=1)
    assert errors.max() <= 10.0 * max(errors[-1], 1e-6)


# --- the Sun, the Moon, sunlight and drag ------------------------------------------------------

CRAFT = morvantic.Spacecraft(mass=100.0, aerodynamic_area=1.0, drag_coefficient=2.2, reflectivity=1.3)


@pytest.mark.parametrize("method, forces, why", [
    ("taylor", [F.PointMass(), F.J2(), F.Drag("exponential")], "cannot take the force term 'drag'"),
    ("taylor", [F.PointMass(), F.SolarPressure()], "cannot take the force term 'solar_pressure'"),
    ("verlet", [F.PointMass(), F.Drag("exponential")], "cannot take the force term 'drag': it reads the velocity"),
    ("yoshida8", [F.PointMass(), F.SolarPressure()], "cannot take the force term 'solar_pressure'"),
])
def test_methods_refuse_the_terms_they_cannot_take_by_name(method, forces, why):
    with pytest.raises(ValueError, match=why):
        propagate(LEO, DATED, duration=600.0, method=method, forces=forces, spacecraft=CRAFT)


def test_the_sun_and_the_moon_pull_as_their_size_says_and_taylor_follows_them():
    gravity = [F.PointMass(), F.J2()]
    bodies = [F.ThirdBody("sun"), F.ThirdBody("moon")]
    plain = propagate(LEO, DATED, duration=DAY, forces=gravity, tol=1e-12)
    pulled = propagate(LEO, DATED, duration=DAY, forces=gravity + bodies, tol=1e-12)
    taylor = propagate(LEO, DATED, duration=DAY, forces=gravity + bodies, method="taylor", tol=1e-15)
    effect = np.linalg.norm(pulled.y[-1, :3] - plain.y[-1, :3])
    assert 1.0 < effect < 1e3  # tens of metres in a LEO day
    assert np.linalg.norm(taylor.y[-1, :3] - pulled.y[-1, :3]) < 1e-3
    assert F.ForceModel(gravity + bodies).names == ("point_mass", "j2", "sun", "moon")
    with pytest.raises(ValueError, match="listed twice"):
        F.ForceModel([F.ThirdBody("sun"), F.ThirdBody("sun")])


def test_drag_takes_the_energy_the_air_takes():
    """Under the point mass and drag alone the orbital energy falls at the rate v . a_drag; the
    rate of the run's energy (five-point differences of its samples) against it at each sample,
    with a_drag from the model's own accelerations. The orbit stays within one band of the
    exponential table (300 to 350 km), whose density jumps at the bands' edges."""
    forces = [F.PointMass(), F.Drag("exponential")]
    low = morvantic.state_from_elements(6703137.0, 0.0005, math.radians(51.6), 0.0, 0.0, 0.0).tolist()
    # A large area to mass, so that the rate stands far above what the samples' rounding leaves.
    craft = morvantic.Spacecraft(mass=10.0, aerodynamic_area=10.0, drag_coefficient=2.2)
    run = propagate(low, DATED, duration=0.05 * DAY, tol=1e-13, forces=forces, spacecraft=craft)
    h = 5.0
    times = np.arange(300.0, 0.05 * DAY - 300.0, 277.0)

    def energy(t):
        y = run.sample(t)
        return 0.5 * np.einsum("ij,ij->i", y[:, 3:], y[:, 3:]) - EARTH_MU / np.linalg.norm(y[:, :3], axis=1)

    rate = (8 * (energy(times + h) - energy(times - h)) - (energy(times + 2 * h) - energy(times - 2 * h))) / (12 * h)
    states = run.sample(times)
    drag = acceleration(states, forces=run.forces, times=times) - acceleration(
        states, forces=F.bind(F.ForceModel([F.PointMass()]), run.forces.start, run.epoch, run.forces.span),
        times=times)
    expected = np.einsum("ij,ij->i", states[:, 3:], drag)
    assert (expected < 0).all()
    assert np.abs(rate - expected).max() <= 1e-6 * np.abs(expected).max() + 1e-10


def test_sunlight_pushes_a_geostationary_satellite_by_its_size():
    geo = morvantic.state_from_elements(42164e3, 0.0002, math.radians(0.05), 0.0, 0.0, 0.0).tolist()
    craft = morvantic.Spacecraft(mass=100.0, reflectivity=1.3, srp_area=1.0)
    gravity = [F.PointMass(), F.J2()]
    plain = propagate(geo, DATED, duration=DAY, forces=gravity, spacecraft=craft)
    pushed = propagate(geo, DATED, duration=DAY, forces=gravity + [F.SolarPressure()], spacecraft=craft)
    assert 10.0 < np.linalg.norm(pushed.y[-1, :3] - plain.y[-1, :3]) < 1e3  # 1.3 * 4.56e-6 * 0.01 m/s^2


def test_presets_and_the_command_lines_terms(tmp_path):
    leo = F.model_of("leo")
    assert set(leo.names) == {"gravity", "sun", "moon", "drag"}
    assert "solar_pressure" in F.model_of("leo-precise").names and "drag" not in F.model_of("geo").names
    out = tmp_path / "e.json"
    run = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--start", DATED, "--days", "0.01",
                          "--gravity", "EGM96:8x8", "--third-body", "sun,moon", "--srp", "--cr", "1.3", "--drag",
                          "exponential", "--area", "1", "--mass", "100", "--format", "json", "--output", str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    forces = json.loads(out.read_text())["options"]["forces"]
    assert all(name in forces for name in ("gravity", "sun(", "moon(", "solar_pressure", "drag"))
    for bad, why in ((["--drag", "nrlmsise00", "--method", "verlet"], "cannot take the force term 'drag'"),
                     (["--srp", "--cr", "3"], "reflectivity"), (["--third-body", "pluto"], "pluto")):
        refused = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--start", DATED] + bad,
                                 capture_output=True, text=True)
        assert refused.returncode == 2 and why in refused.stderr, (bad, refused.stderr)


def test_planets_pull_from_a_jpl_ephemeris_and_are_refused_without_one():
    geo = morvantic.state_from_elements(42164e3, 0.0002, math.radians(0.05), 0.0, 0.0, 0.0).tolist()
    base = [F.PointMass(), F.J2(), F.ThirdBody("sun", "de440"), F.ThirdBody("moon", "de440")]
    plain = propagate(geo, DATED, duration=3 * DAY, forces=base).y[-1, :3]
    jupiter = propagate(geo, DATED, duration=3 * DAY, forces=base + [F.ThirdBody("jupiter", "de440")]).y[-1, :3]
    assert 1e-3 < np.linalg.norm(jupiter - plain) < 1.0  # centimetres at GEO in three days
    with pytest.raises(ValueError, match="the planets need a JPL ephemeris"):
        F.ThirdBody("venus")
