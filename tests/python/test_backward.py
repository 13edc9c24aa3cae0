"""Propagation back in time: every method and force term, the entry points, output modes, events
and files, each against a forward run over the same interval."""

import json
import os
import subprocess

import numpy as np
import pytest

from morvantic import Spacecraft, propagate, propagate_many, state_from_elements
from morvantic import events as ev
from morvantic import forces as fm
from morvantic.cli import main
from morvantic.methods import METHODS
from morvantic.stations import GroundStation

START = "2024-03-01T00:00:00"
LEO = state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 10.0, degrees=True).tolist()
LIBRARY = [fm.PointMass(), fm.J2(pole="z")]
INTEGRATORS = [name for name, method in METHODS.items() if method.integrator]


def back_and_forth(state, method, span, **options):
    """A forward run over ``span`` seconds, then a backward one from its end to the start."""
    forward = propagate(state, START, duration=span, method=method, **options)
    backward = propagate(forward.y[-1], forward.epoch + span, duration=-span, method=method, **options)
    return forward, backward


# The largest position error of a round trip (m), each method's at its default step and tolerance
# (measured: rk4 1.6e-3, the others 2e-8 to 9e-8).
ROUND_TRIP = {"rk4": 1e-2}


@pytest.mark.parametrize("method", INTEGRATORS)
def test_a_round_trip_returns_to_the_start(method):
    forward, backward = back_and_forth(LEO, method, 5400.0)
    assert backward.t[0] == 0.0 and backward.t[-1] == -5400.0 and np.all(np.diff(backward.t) < 0.0)
    assert backward.jd[-1] == forward.jd[0] and backward.epochs[-1] == forward.epoch
    assert np.array_equal(backward.y[0], forward.y[-1])
    error = np.abs(backward.y[-1, :3] - np.array(LEO[:3])).max()
    assert error < ROUND_TRIP.get(method, 1e-6), error
    if METHODS[method].fixed_step:  # the same steps, taken back
        assert np.array_equal(backward.t, -forward.t)


@pytest.mark.parametrize("method", INTEGRATORS)
@pytest.mark.parametrize("output", [{}, {"every": 120.0}, {"output": "final"}])
def test_back_from_r_v_is_forward_from_r_minus_v_mirrored_bit_for_bit(method, output):
    # The library's model reads neither time nor velocity: the run back from (r, v) is the run
    # forward from (r, -v) with t and v negated, an awkward span's shortened last step included.
    mirror = LEO[:3] + [-v for v in LEO[3:]]
    ahead = propagate(mirror, START, duration=1000.5, method=method, step=60.0, forces=LIBRARY, **output)
    back = propagate(LEO, START, duration=-1000.5, method=method, step=60.0, forces=LIBRARY, **output)
    assert np.array_equal(back.t, -ahead.t) and back.t[-1] == -1000.5
    assert np.array_equal(back.y[:, :3], ahead.y[:, :3]) and np.array_equal(back.y[:, 3:], -ahead.y[:, 3:])


@pytest.mark.parametrize("method", [m for m in INTEGRATORS if METHODS[m].family == "symplectic"])
def test_a_symplectic_method_is_reversible_to_round_off(method):
    # The library's model reads neither time nor velocity: the steps taken back undo the steps
    # taken forward to the rounding of each, far below the method's own error over the day.
    forward, backward = back_and_forth(LEO, method, 86400.0, step=60.0, forces=LIBRARY)
    reference = propagate(LEO, START, duration=86400.0, method="rk1012", tol=1e-13, forces=LIBRARY)
    own_error = np.abs(forward.y[-1, :3] - reference.y[-1, :3]).max()
    reversal = np.abs(backward.y[-1, :3] - np.array(LEO[:3])).max()
    assert reversal < 1e-4 and reversal < 1e-3 * own_error, (reversal, own_error)


DATED_FORCES = {
    "sun_moon_field": [fm.Gravity(degree=8, order=8), fm.ThirdBody("sun"), fm.ThirdBody("moon")],
    "drag_exponential": [fm.PointMass(), fm.J2(), fm.Drag("exponential")],
    "drag_harris_priester": [fm.PointMass(), fm.J2(), fm.Drag("harris-priester")],
    "drag_nrlmsise00": [fm.PointMass(), fm.J2(), fm.Drag("nrlmsise00")],
    "sunlight": [fm.PointMass(), fm.J2(), fm.SolarPressure()],
}
CRAFT = Spacecraft(mass=100.0, drag_coefficient=2.2, aerodynamic_area=2.0)


@pytest.mark.parametrize("case", DATED_FORCES)
def test_backward_then_forward_meets_the_forces_of_its_dates(case):
    """A run back from START, then forward from where it ended: the forces it met going back are
    those of its dates (a track, the Earth's angle or the air read the wrong way would not bring
    the forward run back to START), and the term matters (without it the run ends metres away)."""
    forces = DATED_FORCES[case]
    options = dict(method="rk1012", tol=1e-12, spacecraft=CRAFT, forces=forces)
    backward = propagate(LEO, START, duration=-21600.0, **options)
    forward = propagate(backward.y[-1], backward.epochs[-1], START, **options)
    # Sunlight switches at the shadow's edges, which the steps straddle: millimetres there.
    assert np.abs(forward.y[-1, :3] - np.array(LEO[:3])).max() < (1e-2 if case == "sunlight" else 1e-3)
    bare = propagate(LEO, START, duration=-21600.0, method="rk1012", tol=1e-12, spacecraft=CRAFT,
                     forces=[fm.PointMass(), fm.J2()] if case != "sun_moon_field" else [fm.PointMass()])
    assert np.abs(bare.y[-1, :3] - backward.y[-1, :3]).max() > 1.0  # the term mattered


ORACLE_PYTHON = os.environ.get("ORACLE_PYTHON", "/work/oracle-venv/bin/python")
ORACLES = os.environ.get("ORACLES", "/work/shared/oracles")


@pytest.mark.skipif(not os.path.exists(ORACLE_PYTHON), reason="the oracles' venv (shared/oracles) is not installed")
def test_a_day_back_agrees_with_satkit():
    """satkit (an independent propagator, shared/oracles) run back a day from the same state
    under EGM96 8x8, the Sun and the Moon: within a millimetre, as forward runs agree."""
    script = ("import sys, json, numpy as np; sys.path.insert(0, sys.argv[3]); import satkit_ref\n"
              "model = {'gravity': 'egm96:8', 'drag': None, 'third_body': ['sun', 'moon'], 'srp': None}\n"
              "print(json.dumps(satkit_ref.propagate(np.array(json.loads(sys.argv[1])), '2024-03-01T00:00:00', "
              "float(sys.argv[2]), model).tolist()))\n")
    done = subprocess.run([ORACLE_PYTHON, "-c", script, json.dumps(LEO), "-86400.0", ORACLES], capture_output=True,
                          text=True)
    if done.returncode:
        pytest.skip(f"satkit did not run: {done.stderr.strip().splitlines()[-1:]}")
    theirs = np.array(json.loads(done.stdout.strip().splitlines()[-1]))
    ours = propagate(LEO, START, duration=-86400.0, tol=1e-13,
                     forces=[fm.Gravity("EGM96", 8, 8), fm.ThirdBody("sun"), fm.ThirdBody("moon")]).y[-1]
    assert np.abs(ours[:3] - theirs[:3]).max() < 1e-3 and np.abs(ours[3:] - theirs[3:]).max() < 1e-6


def test_taylor_with_time_dependent_terms_comes_back():
    forces = [fm.PointMass(), fm.J2(), fm.J3(), fm.ThirdBody("sun"), fm.ThirdBody("moon")]
    backward = propagate(LEO, START, duration=-43200.0, method="taylor", forces=forces)
    forward = propagate(backward.y[-1], backward.epochs[-1], START, method="taylor", forces=forces)
    assert np.abs(forward.y[-1, :3] - np.array(LEO[:3])).max() < 1e-4
    reference = propagate(LEO, START, duration=-43200.0, method="rk1012", tol=1e-13, forces=forces)
    assert np.abs(reference.y[-1, :3] - backward.y[-1, :3]).max() < 1e-3


@pytest.mark.parametrize("spelling", ["end", "duration"])
def test_an_end_before_the_start_and_a_negative_duration_are_one_run(spelling):
    end = "2024-02-29T18:00:00"
    by = dict(end=end) if spelling == "end" else dict(duration=-21600.0)
    run = propagate(LEO, START, **by)
    assert run.t[-1] == -21600.0 and str(run.epochs[-1].utc.iso(0)) == end


def test_output_modes_back_in_time():
    points = propagate(LEO, START, duration=-7200.0)
    samples = propagate(LEO, START, duration=-7200.0, every=600.0)
    final = propagate(LEO, START, duration=-7200.0, output="final")
    assert samples.t.tolist() == [-600.0 * k for k in range(13)]
    # The samples are the dense output's, which Trajectory.sample reads again bit for bit.
    assert np.array_equal(points.sample(samples.t), samples.y)
    assert np.array_equal(final.y, samples.y[[0, -1]]) and final.t.tolist() == [0.0, -7200.0]
    assert np.array_equal(points.y[-1], samples.y[-1])
    with pytest.raises(ValueError, match="within the trajectory's span"):
        points.sample([60.0])
    with pytest.raises(MemoryError, match="budget"):
        propagate(LEO, START, duration=-86400.0 * 30, max_points=1000)


def test_equal_epochs_still_give_the_state_alone():
    run = propagate(LEO, START, START)
    assert len(run) == 1 and run.t.tolist() == [0.0]


def events_of(trajectory, offset=0.0):
    table = trajectory.events
    return [(str(n), int(d), float(t) + offset) for n, d, t in zip(table.name, table.direction, table.t)]


STATION = GroundStation(40.43, -4.25, 800.0, name="Robledo")
EVENTS = [ev.Node(), ev.Apsis(), ev.Altitude(410e3), ev.Eclipse(), ev.StationPass(STATION),
          ev.Custom(lambda t, y: y[:, 2] - 1e6, name="z_1000km")]


@pytest.mark.parametrize("method", ["rk1012", "taylor", "yoshida8"])
def test_events_back_in_time_are_those_found_forward(method):
    span = 43200.0
    options = dict(method=method, events=EVENTS, step=20.0 if method == "yoshida8" else None)
    forward = propagate(LEO, START, duration=span, **options)
    backward = propagate(forward.y[-1], forward.epoch + span, duration=-span, **options)
    found = events_of(forward)
    again = events_of(backward, span)
    # In the order of the run: decreasing time; the rises are still rises.
    assert [t for _, _, t in again] == sorted((t for _, _, t in again), reverse=True)
    assert len(found) > 40 and len(again) == len(found)
    for (name, direction, t), (name_back, direction_back, t_back) in zip(found, reversed(again)):
        assert (name, direction) == (name_back, direction_back)
        assert abs(t - t_back) < 2e-6, (name, t, t_back)
    assert {name for name, _, _ in found} >= {"rise:Robledo", "set:Robledo", "culmination:Robledo", "periapsis",
                                              "ascending_node", "umbra_entry", "z_1000km"}


def test_passes_back_in_time_are_the_forward_runs_and_name_the_run_s_own_ends():
    forward = propagate(LEO, START, duration=86400.0, events=[ev.StationPass(STATION)], every=60.0)
    backward = propagate(forward.y[-1], forward.epoch + 86400.0, duration=-86400.0, events=[ev.StationPass(STATION)])
    for mask in (0.0, 10.0):  # from the run's events, and searched on the dense output
        ahead = forward.passes(STATION if mask == 0.0 else GroundStation(40.43, -4.25, 800.0, name="other"), mask)
        back = backward.passes(STATION if mask == 0.0 else GroundStation(40.43, -4.25, 800.0, name="other"), mask)
        assert len(ahead) == len(back) == 7
        assert np.abs(ahead.rise_t - (back.rise_t + 86400.0)).max() < 1e-6
        assert np.abs(ahead.set_t - (back.set_t + 86400.0)).max() < 1e-6
        assert np.abs(ahead.max_elevation - back.max_elevation).max() < 1e-8
    # Started inside a pass, back in time: the pass is cut at the run's start, its later end.
    inside = forward.passes(STATION)[0]
    middle = 0.5 * (inside.rise_t + inside.set_t)
    cut = propagate(forward.sample(middle), forward.epoch + middle, duration=-3600.0,
                    events=[ev.StationPass(STATION)]).passes(STATION)[-1]
    assert cut.in_progress_at_start and not cut.unfinished_at_end
    assert abs(cut.rise_t - (inside.rise_t - middle)) < 1e-6 and cut.set_t == 0.0


ORBIT = state_from_elements(6778137.0 + 20e3, 0.01, 51.6, 0.0, 0.0, 30.0, degrees=True).tolist()


@pytest.mark.parametrize("make", [
    lambda direction, terminal=True: ev.Altitude(400e3, direction=direction, terminal=terminal, geodetic=False),
    lambda direction, terminal=True: ev.Custom(lambda t, y: np.linalg.norm(y[:, :3], axis=1) - (6378137.0 + 400e3),
                                               direction=direction, terminal=terminal, name="r")])
@pytest.mark.parametrize("direction", ["rising", "falling"])
@pytest.mark.parametrize("method", ["rk1012", "taylor"])
def test_a_terminal_event_ends_a_backward_run_on_the_last_crossing_before_the_start(make, direction, method):
    forward = propagate(ORBIT, START, duration=7200.0, method=method, forces=LIBRARY,
                        events=[make("both", terminal=False)])
    wanted = 1 if direction == "rising" else -1
    crossings = forward.events.t[forward.events.direction == wanted]
    runs = [propagate(forward.y[-1], forward.epochs[-1], START, method=method, forces=LIBRARY,
                      events=[make(direction)], **mode) for mode in ({}, {"every": 60.0}, {"output": "final"})]
    for run in runs:
        assert run.stopped_by is not None and run.events.direction.tolist() == [wanted]
        assert abs(run.events.t[0] + 7200.0 - crossings[-1]) < 2e-6
        assert run.t[-1] == run.events.t[-1] and np.all(np.diff(run.t) < 0.0)
        assert run.t[-1] == runs[0].t[-1] and np.array_equal(run.y[-1], runs[0].y[-1])  # the same stop in each mode
    assert len(runs[2]) == 2 and np.array_equal(runs[1].t[:-1], -60.0 * np.arange(len(runs[1]) - 1))


def test_a_backward_run_stops_where_it_reaches_the_surface_going_back():
    # A ballistic arc climbing through 100 km came up from the ground: going back, the run meets
    # the surface where the height rose through it in time.
    climbing = [6378137.0 + 100e3, 0.0, 0.0, 1500.0, 3000.0, 0.0]
    for method in ("rk1012", "taylor", "rk4"):
        run = propagate(climbing, START, duration=-3600.0, method=method, step=1.0 if method == "rk4" else None)
        assert run.stopped_by == "impact" and run.events.direction.tolist() == [1]
        assert -3600.0 < run.t[-1] < 0.0 and abs(run.geodetic().height[-1]) < 1e-3
        ahead = propagate(run.y[-1], run.epochs[-1], START, method="rk1012", impact=False)
        assert np.abs(ahead.y[-1, :3] - np.array(climbing[:3])).max() < (1e-2 if method == "rk4" else 1e-5)
    through = propagate(climbing, START, duration=-600.0, impact=False)
    assert through.stopped_by is None and through.geodetic().height[-1] < 0.0


def test_propagate_many_with_each_its_own_direction():
    states = [LEO, state_from_elements(7078137.0, 0.001, 98.19, 10.0, 90.0, 5.0, degrees=True).tolist()]
    runs = propagate_many(states, ["2024-03-01T06:00:00", "2024-02-29T18:00:00"], START, every=600.0)
    assert runs[0].t[-1] == -21600.0 and runs[1].t[-1] == 21600.0
    assert np.array_equal(runs[0].y, propagate(states[0], "2024-03-01T06:00:00", START, every=600.0).y)
    many = propagate_many([LEO] * 3, START, duration=-3600.0, output="final")
    assert all(np.array_equal(run.y, propagate(LEO, START, duration=-3600.0, output="final").y) for run in many)


def test_sgp4_back_from_its_epoch():
    from morvantic import gp

    tle = gp.read("\n".join(["ISS (ZARYA)", "1 25544U 98067A   24001.50000000  .00016717  00000-0  30270-3 0  9999",
                             "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815645432129"]))[0]
    epoch = tle.epoch
    back = propagate(tle, epoch, duration=-3600.0, method="sgp4", every=60.0)
    ahead = propagate(tle, epoch + -3600.0, duration=3600.0, method="sgp4", every=60.0)
    assert back.t[-1] == -3600.0
    assert np.allclose(back.y[::-1], ahead.y, rtol=0.0, atol=1e-6)


def test_the_command_line_back_in_time(tmp_path):
    common = ["propagate", "--start", START, "--state", *map(repr, LEO), "--every", "600", "--events", "node,apsis"]
    assert main([*common, "--days", "-0.25", "--output", str(tmp_path / "a.csv"),
                 "--events-output", str(tmp_path / "events.json")]) == 0
    assert main([*common, "--end", "2024-02-29T18:00:00", "--output", str(tmp_path / "b.csv")]) == 0
    assert main([*common, "--days", "-0.25", "--format", "oem", "--output", str(tmp_path / "a.oem")]) == 0
    assert main([*common, "--days", "-0.25", "--format", "json", "--output", str(tmp_path / "a.json")]) == 0
    rows = (tmp_path / "a.csv").read_text().splitlines()
    assert rows[1:] == (tmp_path / "b.csv").read_text().splitlines()[1:]
    t = [float(row.split(",")[0]) for row in rows[1:]]
    assert t == [-600.0 * k for k in range(37)]  # as the run went
    # An OEM is in increasing time whichever way the run went, its start the earlier end.
    oem = (tmp_path / "a.oem").read_text()
    assert "START_TIME = 2024-02-29T18:00:00.000000" in oem and "STOP_TIME = 2024-03-01T00:00:00.000000" in oem
    lines = oem.split("META_STOP")[1].split()
    epochs = [word for word in lines if word.startswith("202")]
    assert epochs == sorted(epochs) and len(epochs) == 37
    written = json.loads((tmp_path / "a.json").read_text())
    assert written["options"]["span"] == -21600.0
    table = json.loads((tmp_path / "events.json").read_text())
    times = [row["t"] for row in table["events"]] if "events" in table else None
    assert times is None or times == sorted(times, reverse=True)
    run = propagate(LEO, START, duration=-21600.0, every=600.0)
    assert np.allclose(np.array([[float(v) for v in row.split(",")[3:9]] for row in rows[1:]]), run.y, rtol=0,
                       atol=1e-6)


def test_the_engine_refuses_a_model_read_the_other_way():
    from morvantic import _arguments, _library
    from morvantic._engine import ffi, lib

    forward = _arguments.job(START, None, "rk1012", None, None, None, 3600.0, [fm.PointMass(), fm.J2()])
    backward = _arguments.job(START, None, "rk1012", None, None, None, -3600.0, [fm.PointMass(), fm.J2()])
    assert lib.morvantic_model_is_reversed(backward.forces.handle) == 1
    assert lib.morvantic_model_is_reversed(forward.forces.handle) == 0
    for job, model in ((forward, backward.forces.handle), (backward, forward.forces.handle)):
        options = _library.run_options(job, _library.Output())
        options.model = model
        assert lib.morvantic_run_open(options, LEO) == ffi.NULL


def test_a_fleet_on_the_command_line_goes_each_way_its_epochs_say(tmp_path):
    rows = ["id,epoch,x,y,z,vx,vy,vz", "early,2024-03-01T00:00:00,7e6,0,0,0,7546,0",
            "late,2024-03-01T06:00:00,7.1e6,0,0,0,7500,0"]
    (tmp_path / "fleet.csv").write_text("\n".join(rows) + "\n")
    assert main(["propagate-many", str(tmp_path / "fleet.csv"), "--output-dir", str(tmp_path / "out"),
                 "--end", "2024-03-01T03:00:00", "--every", "3600", "--format", "csv"]) == 0
    late = (tmp_path / "out" / "late.csv").read_text().splitlines()[1:]
    assert [row.split(",")[2] for row in late] == [f"2024-03-01T0{h}:00:00.000000000" for h in (6, 5, 4, 3)]
    alone = propagate([7.1e6, 0, 0, 0, 7500, 0], "2024-03-01T06:00:00", "2024-03-01T03:00:00", every=3600.0)
    assert [float(row.split(",")[3]) for row in late] == alone.y[:, 0].tolist()


@pytest.mark.parametrize("method, step", [("rk1012", None), ("taylor", None), ("yoshida8", 30.0)])
def test_the_state_transition_matrix_back_in_time_inverts_the_forward_one(method, step):
    forward = propagate(LEO, START, duration=21600.0, method=method, step=step, stm=True)
    back = propagate(forward.y[-1], forward.epochs[-1], START, method=method, step=step, stm=True)
    assert np.abs(back.stm[-1] @ forward.stm[-1] - np.eye(6)).max() < 1e-7
    sampled = propagate(forward.y[-1], forward.epochs[-1], START, method=method, step=step, stm=True, every=600.0)
    assert np.array_equal(sampled.stm[-1], back.stm[-1])
    assert np.array_equal(sampled.stm[5], back.sample_stm(sampled.t[5]))


def test_the_drag_coefficient_s_column_back_in_time_is_its_central_difference():
    forces = [fm.PointMass(), fm.J2(), fm.Drag("exponential")]
    low = state_from_elements(6378137.0 + 250e3, 0.001, 51.6, 0.0, 0.0, 0.0, degrees=True).tolist()
    # (rk45's many small steps keep the differences smooth in C_D; rk1012's few change with it.)
    options = dict(method="rk45", tol=1e-12, forces=forces)
    run = propagate(low, START, duration=-5400.0, spacecraft=CRAFT, stm=True, stm_parameters=("drag_coefficient",),
                    **options)
    ends = [propagate(low, START, duration=-5400.0, spacecraft=Spacecraft(
        mass=100.0, drag_coefficient=2.2 + d, aerodynamic_area=2.0), **options).y[-1] for d in (1e-2, -1e-2)]
    difference = (ends[0] - ends[1]) / 2e-2
    column = run.stm_parameters[-1][:, 0]
    assert np.abs(column - difference).max() < 1e-5 * np.abs(difference).max()


def test_a_covariance_carried_back_returns_to_its_start_and_its_oem_blocks_run_in_increasing_time(tmp_path):
    p0 = np.diag([100.0] * 3 + [1e-4] * 3)
    forward = propagate(LEO, START, duration=3600.0, covariance=p0, every=600.0)
    back = propagate(forward.y[-1], forward.epochs[-1], START, covariance=forward.covariance[-1], every=600.0)
    assert np.abs(back.covariance[-1] - p0).max() < 1e-8  # m^2 and m^2/s^2
    back.write(tmp_path / "back.oem", object_name="X", object_id="Y")
    text = (tmp_path / "back.oem").read_text()
    epochs = [line.split("=")[1].strip() for line in text.splitlines() if line.startswith("EPOCH =")]
    assert len(epochs) == 7 and epochs == sorted(epochs)
