"""Station passes as intervals: against look angles sampled every second, passes cut by the run's
ends, a run inside one pass, the selection of a station, and the command line's stations."""

import numpy as np
import pytest

from morvantic import GroundStation, propagate, state_from_elements
from morvantic import events as ev
from morvantic.cli import main

START = "2024-03-01T00:00:00"
DAY = 86400.0
LEO = state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 10.0, degrees=True).tolist()
ROBLEDO = GroundStation(40.43, -4.25, 800.0, name="Robledo")
GOLDSTONE = GroundStation(35.43, -116.89, 1000.0, name="Goldstone")


def sampled_passes(run, station, mask):
    """(rise, set, highest elevation) of each interval above ``mask`` in the run sampled every second."""
    t = np.arange(0.0, float(run.t[-1]), 1.0)
    elevation = station.look_angles(run, run.epoch + t).elevation
    up = elevation >= mask
    edges = np.flatnonzero(np.diff(up.astype(int)))
    starts = [0] if up[0] else []
    starts += [k + 1 for k in edges if not up[k]]
    ends = [k for k in edges if up[k]] + ([len(t) - 1] if up[-1] else [])
    return [(t[a], t[b], elevation[a:b + 1].max()) for a, b in zip(starts, ends)]


@pytest.fixture(scope="module")
def day():
    return propagate(LEO, START, duration=DAY, events=[ev.StationPass(ROBLEDO, 5.0), ev.StationPass(GOLDSTONE),
                                                       ev.Node()])


def test_passes_agree_with_look_angles_sampled_every_second(day):
    passes = day.passes()
    # The day begins inside a pass of Goldstone's.
    assert passes.in_progress_at_start.tolist() == [True] + [False] * (len(passes) - 1)
    assert len(passes) == len(day.events.named("rise")) + 1 > 6 and set(passes.station) == {"Robledo", "Goldstone"}
    assert (np.diff(passes.rise_t) >= 0.0).all() and not passes.unfinished_at_end.any()
    for station, mask in ((ROBLEDO, 5.0), (GOLDSTONE, 0.0)):
        mine = day.passes(station)
        expected = sampled_passes(day, station, mask)
        assert len(mine) == len(expected) and set(mine.station) == {station.name}
        for row, (rise, set_, highest) in zip(mine, expected):
            assert rise - 1.0 < row.rise_t <= rise and set_ <= row.set_t < set_ + 1.0
            assert row.duration == row.set_t - row.rise_t
            assert highest - 1e-9 <= row.max_elevation < highest + 0.05 and row.rise_t <= row.culmination_t < row.set_t
            angles = station.look_angles(day, [row.rise, row.culmination, row.set])
            at_rise = angles.elevation[0] if row.in_progress_at_start else mask
            np.testing.assert_allclose(angles.elevation, [at_rise, row.max_elevation, mask], rtol=0.0, atol=1e-6)
            np.testing.assert_allclose(angles.azimuth, [row.rise_azimuth, row.culmination_azimuth, row.set_azimuth],
                                       rtol=0.0, atol=1e-6)
    frame = passes.to_dataframe()
    assert list(frame.columns) == ["station", "rise", "culmination", "set", "max_elevation", "rise_azimuth",
                                   "culmination_azimuth", "set_azimuth", "duration", "in_progress_at_start",
                                   "unfinished_at_end"]
    assert str(frame["rise"].iloc[0])[:10] == "2024-03-01"
    # The table alone gives the same passes, the ends' angles apart.
    alone = day.events.passes("Robledo")
    np.testing.assert_array_equal(alone.max_elevation, day.passes("Robledo").max_elevation)
    assert day.passes(day.events.source[day.events.kind == "rise"][0]).station[0] in ("Robledo", "Goldstone")


def test_passes_cut_by_the_run_are_flagged_and_a_run_inside_one_pass_is_one(day):
    first = day.passes(ROBLEDO)[0]
    # From the first pass's culmination to the second's: the one begins inside a pass, the other ends in one.
    second = day.passes(ROBLEDO)[1]
    start = first.culmination
    event = ev.StationPass(ROBLEDO, 5.0)
    cut = propagate(day.sample(first.culmination_t), start, second.culmination, events=[event])
    passes = cut.passes()
    assert len(passes) == 2 and passes.in_progress_at_start.tolist() == [True, False]
    assert passes.unfinished_at_end.tolist() == [False, True]
    assert passes.rise_t[0] == 0.0 and passes.set_t[1] == float(cut.t[-1])
    assert passes.max_elevation[0] == pytest.approx(first.max_elevation, abs=1e-6)
    assert passes.set_t[0] == pytest.approx(first.set_t - first.culmination_t, abs=1e-5)
    assert passes.rise_t[1] == pytest.approx(second.rise_t - first.culmination_t, abs=1e-5)
    # Where the culmination lies outside the run, the higher end stands for it.
    assert passes.culmination_t[1] == passes.set_t[1] and passes.culmination_t[0] == pytest.approx(0.0, abs=1e-6)
    # Ten seconds after a culmination: no event at all, one pass from end to end.
    inside = propagate(day.sample(first.culmination_t + 5.0), start + 5.0, duration=10.0, events=[event])
    assert len(inside.events) == 0 and len(inside.passes()) == 0  # nothing met, nothing to go by
    (whole,) = inside.passes(event)
    assert whole.in_progress_at_start and whole.unfinished_at_end and whole.duration == 10.0
    # The table alone cannot see it, nor the angles where the run cuts a pass.
    assert len(inside.events.passes()) == 0 and np.isnan(cut.events.passes().rise_azimuth[0])


@pytest.mark.parametrize("method, every", [("rk1012", None), ("taylor", None), ("rk1012", 60.0)])
def test_a_station_the_run_did_not_look_for_is_searched_on_the_trajectory(day, method, every):
    run = propagate(LEO, START, duration=DAY, method=method, every=every)
    assert len(run.events) == 0
    searched, looked_for = run.passes(ROBLEDO, 5.0), day.passes(ROBLEDO)
    assert len(searched) == len(looked_for) > 3
    for column in ("rise_t", "culmination_t", "set_t"):
        np.testing.assert_allclose(getattr(searched, column), getattr(looked_for, column), rtol=0.0, atol=2e-7)
    np.testing.assert_allclose(searched.max_elevation, looked_for.max_elevation, rtol=0.0, atol=1e-6)
    # Goldstone from the day's start, inside a pass: cut and flagged as the run's own.
    goldstone = run.passes(GOLDSTONE)
    assert goldstone.in_progress_at_start[0] and len(goldstone) == len(day.passes(GOLDSTONE))
    with pytest.raises(ValueError, match="no StationPass events named 'Canberra'"):
        day.passes("Canberra")
    with pytest.raises(ValueError, match="Trajectory.passes.station. searches the trajectory"):
        day.events.passes(GroundStation(0.0, 0.0))
    with pytest.raises(TypeError, match="station must be"):
        day.passes(3)
    with pytest.raises(ValueError, match="min_elevation"):
        run.passes(ROBLEDO, 95.0)


def test_the_command_line_takes_named_stations_and_a_minimum_elevation(tmp_path, capsys):
    events = tmp_path / "events.csv"
    status = main(["propagate", "--start", START, "--days", "1", "--elements", "6778137", "0.0005", "51.64", "30",
                   "40", "10", "--output", str(tmp_path / "out.csv"), "--events", "pass", "--min-elevation", "5",
                   "--station", "Robledo", "40.43", "-4.25", "800", "--station", "35.43", "-116.89", "1000",
                   "--events-output", str(events)])
    err = capsys.readouterr().err
    assert status == 0
    run = propagate(LEO, START, duration=DAY, events=[ev.StationPass(ROBLEDO, 5.0),
                                                      ev.StationPass(GroundStation(35.43, -116.89, 1000.0), 5.0)])
    text = events.read_text()
    assert text.count("rise:Robledo") == len(run.events.named("rise:Robledo")) > 0
    assert text.count("rise:station_35.43_-116.89") == len(run.events.named("rise:station_35.43_-116.89")) > 0
    assert err.count("morvantic: pass ") == len(run.passes())
    for bad, message in ((["--station", "Robledo", "40.43", "-4.25"], "[NAME] LAT LON HEIGHT"),
                         (["--station", "x", "y", "z", "w"], "[NAME] LAT LON HEIGHT"),
                         (["--station", "0", "0", "0", "--min-elevation", "95"], "min_elevation"),
                         (["--min-elevation", "5"], "--min-elevation")):
        extra = [] if "--min-elevation" in bad and "--station" not in bad else ["--events", "pass"]
        assert main(["propagate", "--days", "0.01", *extra, *bad, "--output", str(tmp_path / "x.csv")]) == 2
        assert message in capsys.readouterr().err, bad
