"""Covariance: its checks, its frames, its propagation along a trajectory and its files."""

import io
import json
import math
import pickle

import numpy as np
import pytest

import morvantic
from morvantic import covariance as cov
from morvantic.frames import convert
from morvantic.relative import rtn
from morvantic.trajectory import Trajectory

MU = morvantic.EARTH_MU
R0 = 6778137.0
LEO = np.array([R0, 0.0, 0.0, 0.0, math.sqrt(MU / R0) * math.cos(0.9), math.sqrt(MU / R0) * math.sin(0.9)])
START = 2460000.5
P0 = np.diag([100.0, 100.0, 100.0, 1e-4, 1e-4, 1e-4])  # 10 m and 1 cm/s


def _random_covariance(rng, position=10.0, velocity=0.01):
    scale = np.array([position] * 3 + [velocity] * 3)
    a = rng.standard_normal((6, 6))
    return (a @ a.T + np.eye(6)) * np.outer(scale, scale) / 6.0


def _central_stm(state, duration, every, forces="point_mass"):
    """A stand-in Phi(t, t0) at the points of a propagation, from central differences of the propagator."""
    steps = np.array([10.0] * 3 + [1e-2] * 3)
    columns = []
    for k in range(6):
        shift = np.zeros(6)
        shift[k] = steps[k]
        plus, minus = (morvantic.propagate(state + sign * shift, START, duration=duration, every=every, tol=1e-13,
                                           forces=forces).y for sign in (1.0, -1.0))
        columns.append((plus - minus) / (2.0 * steps[k]))
    return np.stack(columns, axis=2)




def _clohessy_wiltshire(n, t):
    """The exact linearization of two-body motion about a circular orbit, in its RTN axes."""
    c, s = math.cos(n * t), math.sin(n * t)
    return np.array([[4 - 3 * c, 0, 0, s / n, 2 * (1 - c) / n, 0],
                     [6 * (s - n * t), 1, 0, -2 * (1 - c) / n, (4 * s - 3 * n * t) / n, 0],
                     [0, 0, c, 0, 0, s / n],
                     [3 * n * s, 0, 0, c, 2 * s, 0],
                     [-6 * n * (1 - c), 0, 0, -2 * s, 4 * c - 3, 0],
                     [0, 0, -n * s, 0, 0, c]])


@pytest.fixture(scope="module")
def leo_day():
    """A LEO day under the point mass, P0 given in RTN, every 30 minutes."""
    return morvantic.propagate(LEO, START, duration=86400.0, every=1800.0, tol=1e-13, forces="point_mass",
                               covariance=P0, covariance_frame="RTN")


# --- checks ----------------------------------------------------------------------------------

def _asymmetric():
    p = P0.copy()
    p[0, 1] = 1e-3
    return p


def _indefinite():
    p = P0.copy()
    p[0, 1] = p[1, 0] = 200.0  # a correlation of 2
    return p


def _zero_variance_with_a_row():
    p = P0.copy()
    p[2, 2] = 0.0
    p[2, 0] = p[0, 2] = 1e-6
    return p


def _negative_variance():
    p = P0.copy()
    p[4, 4] = -1e-4
    return p


def _nan():
    p = P0.copy()
    p[3, 3] = math.nan
    return p


@pytest.mark.parametrize("value, words", [
    (np.eye(5), "6x6"), (np.zeros((6, 6, 1)), "6x6"), ([1.0] * 36, "6x6"), (_nan(), "finite"),
    (_asymmetric(), "not symmetric"), (_indefinite(), "not positive semi-definite"),
    (_zero_variance_with_a_row(), "not positive semi-definite"), (_negative_variance(), "negative"),
])
def test_check_refuses_and_names_the_matrix(value, words):
    with pytest.raises(ValueError, match=f"covariance.*{words}|{words}.*covariance"):
        cov.check(value)


def test_check_takes_a_rounding_of_asymmetry_and_a_singular_matrix():
    rng = np.random.default_rng(1)
    p = _random_covariance(rng)
    p[0, 1] *= 1 + 1e-12  # a rounding of a matrix written to text
    checked = cov.check(p)
    assert (checked == checked.T).all() and checked[0, 1] != P0[0, 1]
    v = rng.standard_normal(6)
    rank_one = np.outer(v, v)
    assert np.array_equal(cov.check(rank_one), cov.symmetric(rank_one))
    with pytest.raises(TypeError, match="covariance"):
        cov.check("diag")


def test_from_sigmas():
    assert np.array_equal(cov.from_sigmas(10.0, 0.01), np.diag([100.0] * 3 + [0.01 ** 2] * 3))
    with pytest.raises(ValueError, match="sigma_velocity"):
        cov.from_sigmas(10.0, -1.0)


# --- frames -------------------------------------------------------------------------------------

def test_propagated_is_symmetric_to_the_last_bit():
    rng = np.random.default_rng(2)
    stm = rng.standard_normal((50, 6, 6)) * np.logspace(-3, 4, 6)
    p = _random_covariance(rng)
    c = cov.propagated(stm, p)
    assert (c == np.swapaxes(c, 1, 2)).all()
    np.testing.assert_allclose(c, stm @ p @ np.swapaxes(stm, 1, 2), rtol=1e-12, atol=1e-12 * np.abs(c).max())


def test_rtn_jacobian_is_the_derivative_of_the_relative_states():
    rng = np.random.default_rng(3)
    reference = np.array([LEO, [7.0e6, 1e6, -2e6, -1000.0, 7000.0, 1500.0]])
    delta = rng.standard_normal((2, 6)) * [10.0, 10.0, 10.0, 0.01, 0.01, 0.01]
    jacobian = cov.rtn_jacobian(reference)
    # The map is affine in the state, so its Jacobian gives it exactly, up to the roundings.
    np.testing.assert_allclose(np.einsum("nij,nj->ni", jacobian, delta), rtn(reference + delta, reference),
                               rtol=1e-8, atol=1e-11)
    np.testing.assert_allclose(cov.rtn_jacobian(reference, inverse=True) @ jacobian, np.broadcast_to(np.eye(6),
                                                                                                    (2, 6, 6)),
                               atol=1e-15)


def test_itrf_jacobian_carries_the_earths_rotation():
    epochs = morvantic.Epoch(START) + np.array([0.0, 3600.0])
    states = np.array([LEO, LEO * 1.1])
    jacobian, _ = cov.jacobian(states, epochs, "ITRF", earth_orientation="zero")
    delta = np.array([[3.0, -2.0, 1.0, 0.004, 0.002, -0.001]] * 2)
    moved = convert(states + delta, epochs, "ITRF", earth_orientation="zero").y
    at = convert(states, epochs, "ITRF", earth_orientation="zero").y
    np.testing.assert_allclose(np.einsum("nij,nj->ni", jacobian, delta), moved - at, atol=1e-8)
    # Velocity from position: -omega x, whose size is the Earth's rate.
    assert np.linalg.norm(jacobian[0, 3:, :3], 2) == pytest.approx(7.2921e-5, rel=1e-4)


@pytest.mark.parametrize("frame", ["RTN", "ITRF", "EME2000", "TEME"])
def test_to_gcrf_and_back(frame):
    rng = np.random.default_rng(4)
    p = _random_covariance(rng)
    gcrf = cov.to_gcrf(p, LEO, START, frame, earth_orientation="zero")
    back = cov.in_frame(gcrf[None], LEO[None], morvantic.Epoch(START) + np.zeros(1), frame,
                        earth_orientation="zero")[0]
    np.testing.assert_allclose(back, p, rtol=1e-9, atol=1e-12 * np.abs(p).max())
    with pytest.raises(ValueError, match="covariance_frame"):
        cov.to_gcrf(p, LEO, START, "ECEF")


# --- along a trajectory ---------------------------------------------------------------------------

def test_rtn_covariance_follows_clohessy_wiltshire(leo_day):
    """Two-body motion about a circular orbit, linearized in its RTN axes, is the
    Clohessy-Wiltshire system: the RTN covariance is Phi_CW P0 Phi_CW^T."""
    n = math.sqrt(MU / R0 ** 3)
    turned = leo_day.in_frame("RTN")
    assert np.abs(turned.y).max() == 0.0  # the states relative to themselves
    for t, c in zip(leo_day.t, turned.covariance):
        phi = _clohessy_wiltshire(n, t)
        expected = phi @ P0 @ phi.T
        scale = np.sqrt(np.outer(np.diag(expected), np.diag(expected)))
        assert np.abs(c - expected).max(initial=0.0) <= 1e-6 * scale.max()
        assert (np.abs(c - expected) <= 1e-5 * scale + 1e-9).all()
    sigma = leo_day.sigma()
    # Along-track grows as 3 n t times the velocity's 1 cm/s (and 6 n t of the radial 10 m).
    day = math.sqrt(100.0 * (6 * (math.sin(n * 86400.0) - n * 86400.0)) ** 2 + 1e-4 * (
        (2 * (1 - math.cos(n * 86400.0)) / n) ** 2 + ((4 * math.sin(n * 86400.0) - 3 * n * 86400.0) / n) ** 2)
        + 100.0)
    assert sigma.position[-1, 1] == pytest.approx(day, rel=1e-6)
    assert sigma.frame == "RTN" and sigma.position.shape == (len(leo_day), 3)
    assert np.array_equal(sigma.t, leo_day.t)


def test_trajectory_covariance_is_read_only_and_pickles(leo_day):
    assert (leo_day.covariance == np.swapaxes(leo_day.covariance, 1, 2)).all()
    with pytest.raises(ValueError):
        leo_day.covariance[0, 0, 0] = 1.0
    copy = pickle.loads(pickle.dumps(leo_day))
    assert np.array_equal(copy.covariance, leo_day.covariance) and not copy.covariance.flags.writeable
    gcrf = leo_day.in_frame("GCRF")
    assert np.array_equal(gcrf.covariance, leo_day.covariance)
    with pytest.raises(ValueError, match="no covariance"):
        morvantic.propagate(LEO, START, duration=60.0).sigma()


def test_covariance_agrees_with_central_differences_of_the_propagator(leo_day):
    """Phi P0 Phi^T against the same P0 carried by a Phi made of central differences of the
    propagator itself, and the covariance between the points against the one at them."""
    initial = cov.to_gcrf(P0, LEO, START, "RTN")
    assert np.array_equal(leo_day.covariance[0], initial)
    differences = cov.propagated(_central_stm(LEO, 86400.0, 1800.0), initial)
    scale = np.sqrt(np.einsum("nii,njj->nij", differences, differences))
    assert (np.abs(leo_day.covariance - differences) <= 1e-6 * scale).all()
    inside = leo_day.in_frame("GCRF", leo_day.t[1:3]).covariance
    assert np.array_equal(inside, leo_day.covariance[1:3])
    between = leo_day.sigma("GCRF", [900.0]).position[0]
    around = leo_day.sigma("GCRF", [0.0, 1800.0]).position
    assert (np.minimum(*around) < between).all() and (between < 2 * np.maximum(*around)).all()


def test_monte_carlo_of_10000_states_agrees_with_the_linear_covariance():
    """10,000 states drawn from P0 (10 m, 1 cm/s) through a LEO day of the default model: their sample
    covariance at the end lies within the sampling error of Phi P0 Phi^T."""
    count = 10_000
    rng = np.random.default_rng(29)
    states = LEO + rng.standard_normal((count, 6)) @ np.linalg.cholesky(P0).T
    finals = np.array([t.y[-1] for t in morvantic.propagate_many(states, START, duration=86400.0, output="final")])
    linear = morvantic.propagate(LEO, START, duration=86400.0, output="final", covariance=P0).covariance[-1]
    sample = np.cov(finals.T)
    # The standard error of a sample covariance of normal states: sqrt((C_ii C_jj + C_ij^2) / (n - 1)).
    error = np.sqrt((np.outer(np.diag(linear), np.diag(linear)) + linear ** 2) / (count - 1))
    assert np.abs(sample - linear).max() > 0.0
    assert (np.abs(sample - linear) <= 4.5 * error).all()
    assert not (np.abs(sample - 1.1 * linear) <= 4.5 * error).all()  # the check sees a tenth too much
    assert math.sqrt(linear[1, 1] + linear[0, 0] + linear[2, 2]) > 1000.0  # the day spread it to kilometres


@pytest.mark.parametrize("options, words", [
    ({"method": "sgp4"}, "'sgp4' method cannot"), ({"covariance": np.eye(5)}, "covariance must be a 6x6"),
    ({"covariance": -np.eye(6)}, "covariance is not positive"), ({"covariance_frame": "LVLH"}, "covariance_frame"),
])
def test_propagate_refuses_a_covariance_it_cannot_carry(options, words):
    options = {"covariance": P0, **options}
    with pytest.raises(ValueError, match=words):
        morvantic.propagate(LEO, START, duration=60.0, **options)


def test_a_symplectic_methods_tangent_map_carries_the_same_covariance():
    """yoshida8's Phi is the derivative of its own map: its covariance over a LEO day agrees with
    rk1012's at a tight tolerance to the accuracy of its states."""
    symplectic = morvantic.propagate(LEO, START, duration=86400.0, every=3600.0, method="yoshida8", step=10.0,
                                     covariance=P0)
    runge_kutta = morvantic.propagate(LEO, START, duration=86400.0, every=3600.0, tol=1e-13, covariance=P0)
    c = runge_kutta.covariance
    scale = np.sqrt(np.einsum("nii,njj->nij", c, c))
    assert (np.abs(symplectic.covariance - c) <= 1e-9 * scale).all()
    assert (symplectic.covariance == np.swapaxes(symplectic.covariance, 1, 2)).all()


def test_a_gp_entry_starts_from_its_sgp4_state():
    from morvantic import gp

    (entry,) = gp.read("ISS (ZARYA)\n1 25544U 98067A   24001.50000000  .00016717  00000-0  30270-3 0  9999\n"
                       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815645432129\n")
    start = "2024-01-01T12:00:00"
    state = gp.dispatch.states_at([entry], start)[0]
    expected = morvantic.propagate(state, start, duration=3600.0, covariance=P0, covariance_frame="RTN")
    for got in (morvantic.propagate(entry, start, duration=3600.0, covariance=P0, covariance_frame="RTN"),
                morvantic.propagate_many([entry], start, duration=3600.0, covariance=P0, covariance_frame="RTN")[0]):
        assert np.array_equal(got.y, expected.y) and np.array_equal(got.covariance, expected.covariance)


def test_propagate_many_takes_one_covariance_a_state():
    states = [LEO, LEO * [1.05, 1, 1, 1, 1.0 / math.sqrt(1.05), 1]]
    one = [morvantic.propagate(state, START, duration=3600.0, covariance=p, covariance_frame="RTN")
           for state, p in zip(states, (P0, 4 * P0))]
    many = morvantic.propagate_many(states, START, duration=3600.0, covariance=[P0, 4 * P0], covariance_frame="RTN")
    for a, b in zip(one, many):
        assert np.array_equal(a.covariance, b.covariance) and np.array_equal(a.y, b.y)
    shared = morvantic.propagate_many(states, START, duration=3600.0, covariance=P0)
    assert np.array_equal(shared[0].covariance[0], P0) and np.array_equal(shared[1].covariance[0], P0)
    bad = np.array([P0, P0])
    bad[1, 0, 0] = math.nan
    with pytest.raises(ValueError, match=r"covariance\[1\] must be finite"):
        morvantic.propagate_many(states, START, duration=60.0, covariance=bad)
    with pytest.raises(ValueError, match="3 covariances for 2 states"):
        morvantic.propagate_many(states, START, duration=60.0, covariance=[P0] * 3)


def test_command_line_writes_the_covariance(tmp_path, capsys):
    oem = pytest.importorskip("oem")
    from morvantic.cli import main

    (tmp_path / "p0.json").write_text(json.dumps({"covariance": P0.tolist(), "frame": "RTN"}))
    assert main(["propagate", "--days", "0.1", "--every", "600", "--format", "oem", "--covariance",
                 str(tmp_path / "p0.json"), "--output", str(tmp_path / "a.oem"), "--sigma-plot",
                 str(tmp_path / "s.png")]) == 0
    assert main(["propagate", "--days", "0.1", "--every", "600", "--format", "oem", "--sigma-position", "10",
                 "--sigma-velocity", "0.01", "--covariance-frame", "RTN", "--output", str(tmp_path / "b.oem")]) == 0
    capsys.readouterr()
    read = [[c.matrix for segment in oem.OrbitEphemerisMessage.open(str(tmp_path / name)) for c in segment.covariances]
            for name in ("a.oem", "b.oem")]
    assert len(read[0]) == 16 and (tmp_path / "s.png").read_bytes().startswith(b"\x89PNG")
    assert (np.abs(read[0][0] * 1e6 - P0) <= 1e-12 * np.sqrt(np.outer(np.diag(P0), np.diag(P0)))).all()
    np.testing.assert_array_equal(read[0], read[1])
    assert read[0][-1][1, 1] > 10 * read[0][0][1, 1]  # along-track grows


# --- files -------------------------------------------------------------------------------------

@pytest.mark.parametrize("frame, covariance_frame", [("GCRF", None), ("GCRF", "RTN"), ("ITRF", None)])
def test_oem_covariance_reads_back(tmp_path, leo_day, frame, covariance_frame):
    oem = pytest.importorskip("oem")

    path = tmp_path / "leo.oem"
    leo_day.write(path, frame=frame, covariance_frame=covariance_frame)
    text = path.read_text()
    assert text.count("COVARIANCE_START") == 1 and text.rstrip().endswith("COVARIANCE_STOP")
    assert ("COV_REF_FRAME = RTN" in text) == (covariance_frame == "RTN")
    message = oem.OrbitEphemerisMessage.open(str(path))
    read = [c for segment in message for c in segment.covariances]
    expected = leo_day.in_frame(covariance_frame or frame).covariance
    assert len(read) == len(leo_day)
    for got, want in zip(read, expected):
        assert got.frame == (covariance_frame or frame)
        scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
        assert (np.abs(got.matrix * 1e6 - want) <= 1e-12 * scale).all()


def test_json_and_parquet_covariance_columns(tmp_path, leo_day):
    pandas = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    upper = cov.upper(leo_day.covariance)
    leo_day.write(tmp_path / "leo.json")
    data = json.loads((tmp_path / "leo.json").read_text())
    assert data["covariance_frame"] == "GCRF"
    for k, name in enumerate(cov.COVARIANCE_COLUMNS):
        assert np.array_equal(data[name], upper[:, k])
    leo_day.write(tmp_path / "leo.parquet", covariance_frame="RTN")
    table = pandas.read_parquet(tmp_path / "leo.parquet")
    assert list(table.columns[-21:]) == list(cov.COVARIANCE_COLUMNS) and table.columns[-22] == "vz"
    rtn_upper = cov.upper(leo_day.in_frame("RTN").covariance)
    assert np.array_equal(table[list(cov.COVARIANCE_COLUMNS)].to_numpy(), rtn_upper)
    frame = leo_day.to_dataframe()
    assert np.array_equal(frame[list(cov.COVARIANCE_COLUMNS)].to_numpy(), upper)
    import pyarrow.parquet as pq

    schema = pq.read_schema(tmp_path / "leo.parquet")
    assert schema.field("cov_05").metadata[b"unit"] == b"m^2/s" and schema.field("cov_55").metadata[b"unit"] == \
        b"m^2/s^2" and schema.metadata[b"morvantic.covariance_frame"] == b"RTN"


def test_csv_covariance_columns_and_the_sigma_figure(tmp_path, leo_day):
    leo_day.write(tmp_path / "leo.csv")
    header = (tmp_path / "leo.csv").read_text().splitlines()[0].split(",")
    assert header[-21:] == list(cov.COVARIANCE_COLUMNS)
    rows = np.loadtxt(tmp_path / "leo.csv", delimiter=",", skiprows=1, usecols=range(9, 30))
    assert np.array_equal(rows, cov.upper(leo_day.covariance))
    pytest.importorskip("matplotlib")
    from morvantic.plotting import save_sigma_plot

    buffer = io.BytesIO()
    save_sigma_plot(leo_day, buffer)
    assert buffer.getvalue().startswith(b"\x89PNG")


@pytest.mark.parametrize("arguments, content, words", [
    (["--sigma-position", "10"], None, "--sigma-velocity"),
    (["--covariance-frame", "RTN"], None, "give a covariance"),
    (["--covariance", "{path}"], "1,2,3\n4,5,6\n", "six rows of six numbers"),
    (["--covariance", "{path}"], '{"matrix": []}', '"covariance"'),
    (["--covariance", "{path}", "--covariance-frame", "GCRF"], '{"covariance": [], "frame": "RTN"}', "says its frame"),
    (["--covariance", "{missing}"], None, "cannot read"),
    (["--sigma-plot", "{plot}"], None, "--sigma-plot: give a covariance"),
])
def test_command_line_refuses_a_covariance_it_cannot_use(tmp_path, capsys, arguments, content, words):
    from morvantic.cli import main

    path = tmp_path / "p.json"
    if content is not None:
        path.write_text(content)
    arguments = [a.format(path=path, missing=tmp_path / "none.csv", plot=tmp_path / "s.png") for a in arguments]
    assert main(["propagate", "--days", "0.01", "--output", str(tmp_path / "out.oem"), *arguments]) == 2
    assert words in capsys.readouterr().err
    assert not (tmp_path / "out.oem").exists()


def test_propagate_many_on_the_command_line_writes_each_satellites_covariance(tmp_path, capsys):
    from morvantic.cli import main

    states = tmp_path / "states.csv"
    second = LEO * [1.05, 1, 1, 1, 1.0 / math.sqrt(1.05), 1]
    states.write_text("id,x,y,z,vx,vy,vz\n" + "".join(f"{name}," + ",".join(map(repr, state.tolist())) + "\n"
                                                      for name, state in (("a", LEO), ("b", second))))
    assert main(["propagate-many", str(states), "--start", "2024-03-01T00:00:00", "--days", "0.05", "--every", "600",
                 "--format", "json", "--sigma-position", "10", "--sigma-velocity", "0.01", "--covariance-frame", "RTN",
                 "--output-dir", str(tmp_path / "many")]) == 0
    capsys.readouterr()
    for name, state in (("a", LEO), ("b", second)):
        data = json.loads((tmp_path / "many" / f"{name}.json").read_text())
        alone = morvantic.propagate(state, "2024-03-01T00:00:00", duration=0.05 * 86400.0, every=600.0, covariance=P0,
                                    covariance_frame="RTN")
        assert data["covariance_frame"] == "RTN"
        assert np.array_equal(np.array([data[c] for c in cov.COVARIANCE_COLUMNS]).T,
                              cov.upper(alone.in_frame("RTN").covariance))
