"""morvantic.Propagator and what propagate keeps between calls: the same trajectories bit for bit
as a propagation prepared afresh, the same refusals, epochs that are never confused, and calls
from several threads at once."""

import concurrent.futures
import math
import warnings

import numpy as np
import pytest

import morvantic
import morvantic.events as events
import morvantic.forces
import morvantic.gp
from morvantic import Epoch, Propagator, Spacecraft, propagate, propagate_many
from morvantic.epochs import shifted_julian_date
from morvantic.errors import EpochWarning

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
MOLNIYA = morvantic.state_from_elements(26554000.0, 0.74, 63.4, 60.0, 270.0, 0.0, degrees=True).tolist()
JD = 2460370.5

# (options of the Propagator, (start, end, duration) of the call)
CASES = [
    ({"method": "taylor"}, (JD, JD + 0.05, None)),
    ({"method": "taylor", "output": "final"}, (0.0, None, 3600.0)),
    ({"method": "rk1012", "every": 600.0}, ("2024-03-01T00:00:00", None, 5400.0)),
    ({"method": "rk1012", "tol": 1e-7, "forces": "point_mass,j2,j3"}, (JD, "2024-03-01T02:00:00", None)),
    ({"method": "yoshida8", "step": 60.0}, (Epoch("2024-03-01T00:00:00"), Epoch("2024-03-01T01:00:00"), None)),
    ({"method": "rk4", "step": 30.0, "forces": [morvantic.forces.PointMass(), morvantic.forces.J2(pole="z")]},
     (JD, None, 1800.0)),
    ({"method": "rk45", "spacecraft": Spacecraft(mass=500.0)}, (JD, JD, None)),  # an empty span
    ({"method": "rk1012", "events": [events.Altitude(300e3)], "every": 60.0}, ("2024-03-01", None, 7200.0)),
    # back in time
    ({"method": "taylor", "every": 600.0}, (JD, None, -5400.0)),
    ({"method": "rk1012", "output": "final"}, ("2024-03-01T00:00:00", "2024-02-29T22:00:00", None)),
    # the minute of a leap second: 121 s of TAI
    ({"method": "taylor", "every": 30.0}, ("2016-12-31T23:59:00", "2017-01-01T00:01:00", None)),
]


def same(a, b):
    assert type(a) is type(b)
    for name in ("t", "jd", "y"):
        x, y = getattr(a, name), getattr(b, name)
        assert x.shape == y.shape and x.tobytes() == y.tobytes(), name
    assert (a.method, a.steps, a.step, a.mass, a.stopped_by) == (b.method, b.steps, b.step, b.mass, b.stopped_by)
    assert (a._epoch is None) == (b._epoch is None) and (a._epoch is None or a.epoch == b.epoch)
    assert len(a.events) == len(b.events) and a.events.t.tobytes() == b.events.t.tobytes()


def fresh(state, start, end, duration, **options):
    """The propagation prepared afresh, through the batch's path of one state (its own Job)."""
    return propagate_many([state], start, end, duration=duration, **options)[0]


@pytest.mark.parametrize("options, epochs", CASES)
def test_calls_give_a_fresh_propagations_bits(options, epochs):
    start, end, duration = epochs
    propagator = Propagator(**options)
    expected = fresh(LEO, start, end, duration, **options)
    for _ in range(2):  # the first call prepares, the second reuses
        same(propagator(LEO, start, end, duration=duration), expected)
        same(propagate(LEO, start, end, duration=duration, **options), expected)
    same(propagator(MOLNIYA, start, end, duration=duration), fresh(MOLNIYA, start, end, duration, **options))
    for got, want in zip(propagator.many([LEO, MOLNIYA], start, end, duration=duration), (expected, None)):
        same(got, want if want is not None else fresh(MOLNIYA, start, end, duration, **options))


SUBORBITAL = [6478137.0, 0.0, 0.0, 0.0, 7000.0, 1000.0]


@pytest.mark.parametrize("method", ["taylor", "rk1012", "rk4", "yoshida8"])
def test_ends_other_than_the_end_are_those_of_a_fresh_propagation(method, monkeypatch):
    """An impact, a run that cannot go on, a budget: in one engine call (a short run) as in
    chunks (the same run with chunks of little work)."""
    step = {"rk4": 20.0, "yoshida8": 20.0}.get(method)
    impact = Propagator(method=method, step=step, every=60.0)(SUBORBITAL, JD, duration=7200.0)
    assert impact.stopped_by == "impact" and len(impact.events) == 1
    same(impact, fresh(SUBORBITAL, JD, None, 7200.0, method=method, step=step, every=60.0))
    through = [1.0e5, 0.0, 0.0, 0.0, 0.0, 0.0]  # straight down through the centre
    for chunk in (None, 100):
        if chunk:
            monkeypatch.setattr(morvantic._library, "_WORK_PER_CHUNK", chunk)
        propagator = Propagator(method=method, step=step, impact=False)
        with pytest.raises(morvantic.PropagationError) as caught:
            propagator(through, JD, duration=600.0)
        with pytest.raises(morvantic.PropagationError) as expected:
            fresh(through, JD, None, 600.0, method=method, step=step, impact=False)
        assert str(expected.value) == f"states[0]: {caught.value}"
        with pytest.raises(MemoryError, match="budget of 5 points"):
            Propagator(method=method, step=step, max_points=5)(LEO, JD, duration=3600.0)


def test_spans_are_exact():
    propagator = Propagator(method="taylor", output="final")
    assert propagator(LEO, "2024-03-01T00:00:00", "2024-03-01T00:14:24").t[-1] == 864.0
    assert propagator(LEO, "2016-12-31T23:59:00", "2017-01-01T00:01:00").t[-1] == 121.0
    assert propagator(LEO, "2024-03-01T00:00:00", duration=864.0).epochs[-1] == Epoch("2024-03-01T00:14:24")


def test_arguments_that_look_alike_are_never_confused():
    """Epochs that compare or hash equal but give other bits each have their own preparation."""
    propagator = Propagator(method="rk4", step=10.0, output="final")
    starts = [JD, math.nextafter(JD, math.inf), int(JD) + 1, float(int(JD) + 1), "2024-03-01T00:00:00",
              Epoch("2024-03-01T00:00:00"), Epoch("2024-03-01T00:00:00", "TT"), np.float64(JD), 0.0, -0.0]
    for first in range(2):
        for start in starts:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", EpochWarning)
                same(propagator(LEO, start, duration=60.0), fresh(LEO, start, None, 60.0, method="rk4", step=10.0,
                                                                  output="final"))
    # options alike: 1 and 1.0 and True are other keys of propagate's own Propagators
    for tol in (1e-9, 1e-6):
        same(propagate(LEO, JD, duration=600.0, tol=tol), fresh(LEO, JD, None, 600.0, tol=tol))
    for step in (1, 1.0):
        same(propagate(LEO, JD, duration=60.0, method="rk4", step=step), fresh(LEO, JD, None, 60.0, method="rk4",
                                                                              step=step))
    with pytest.raises(TypeError, match="step must be a real number"):
        propagate(LEO, JD, duration=60.0, method="rk4", step=True)


def test_the_julian_date_of_a_duration_is_the_epochs():
    # halves of a day round to even, as the epoch's arithmetic does
    for jd in (JD, JD + 0.25, 0.5, -0.5, 1.5, 2.5, -3.7, 2451545.0 + 1e-9, 2.0 ** 49):
        for seconds in (0.0, 8.64e-5, 864.0, 43200.0, 86400.0, 1e10, -864.0, -43200.0, -1e10):
            assert shifted_julian_date(jd, seconds) == float(Epoch(jd).shifted(seconds).jd), (jd, seconds)
    assert shifted_julian_date(2.0 ** 60, 1.0) is None  # the epoch's own path decides (and refuses)
    # one Epoch in each scale, UTC's about a leap second and at its first day
    epochs = [Epoch("2016-12-31T23:59:59.5"), Epoch("2016-12-31T23:59:60.2"), Epoch("1960-01-01T00:00:00"),
              *(Epoch("2024-03-01T06:00:00").to(scale) for scale in morvantic.SCALES), Epoch(JD, "TCB")]
    for epoch in epochs:
        for seconds in (0.0, 0.5, 864.0, 86400.0, 31557600.0, -0.5, -86400.0, -31557600.0):
            try:
                expected = float(epoch.shifted(seconds).jd)
            except ValueError:  # before UTC began: the fast path leaves the refusal to the epoch
                expected = None
            assert shifted_julian_date(None, seconds, epoch) == expected, (epoch, seconds)
    assert shifted_julian_date(None, 1.0, Epoch("2024-03-01") + np.array([0.0, 1.0])) is None


def _error(call):
    try:
        call()
    except (TypeError, ValueError) as exc:
        return type(exc), str(exc)
    raise AssertionError("no error")


@pytest.mark.parametrize("options", [
    {"method": "nope"}, {"method": "taylor", "tol": 1e-20}, {"step": -1.0}, {"tol": math.nan},
    {"spacecraft": "heavy"}, {"output": "all"}, {"every": 60.0, "output": "final"}, {"max_points": 0},
    {"events": [1]}, {"impact": 1}, {"forces": "point_mass,nope"}, {"method": "taylor", "forces": "drag"},
    {"method": "verlet", "forces": "point_mass,solar_pressure"},
])
def test_options_are_refused_at_construction_as_propagate_refuses_them(options):
    assert _error(lambda: Propagator(**options)) == _error(lambda: propagate(LEO, JD, JD + 1.0, **options))


@pytest.mark.parametrize("state, start, end, duration", [
    (LEO[:5], JD, JD + 1.0, None), (LEO[:5] + [math.inf], JD, JD + 1.0, None), ([0.0] * 6, JD, JD + 1.0, None),
    ([6.0e6, 0.0, 0.0, 0.0, 7.7e3, 0.0], JD, JD + 1.0, None),  # below the surface
    ("LEO", JD, JD + 1.0, None), (LEO, JD, JD + 1.0, 60.0), (LEO, JD, None, None),
    (LEO, [JD], None, 60.0), (LEO, "2024-13-01", None, 60.0), (LEO, math.nan, None, 60.0),
    (LEO, JD, None, math.inf),
    # six floats that a call checks in place of the full check: what it lets by, that check refuses
    ([math.nan] + LEO[1:], JD, None, 60.0), (LEO[:3] + [-math.inf] + LEO[4:], JD, None, 60.0),
    ([0.0, -0.0, 0.0, 1.0, 0.0, 0.0], JD, None, 60.0), (LEO[:5] + [True], JD, None, 60.0),
])
def test_calls_are_refused_as_propagate_refuses_them(state, start, end, duration):
    propagator = Propagator(method="rk1012", step=60.0)
    # events given: propagate prepares the call afresh, keeping nothing
    expected = _error(lambda: propagate(state, start, end, duration=duration, method="rk1012", step=60.0,
                                        events=[events.Impact()]))
    for _ in range(2):
        assert _error(lambda: propagator(state, start, end, duration=duration)) == expected
        assert _error(lambda: propagate(state, start, end, duration=duration, method="rk1012", step=60.0)) == expected


def test_a_start_before_1900_is_said_on_every_call_that_would_say_it():
    propagator = Propagator(method="rk4", step=60.0, output="final")
    for _ in range(2):
        with pytest.warns(EpochWarning, match="modified Julian date"):
            propagator(LEO, 60370.0, duration=60.0)


def test_what_is_kept_between_calls_is_bounded():
    propagator = Propagator(method="rk4", step=60.0, output="final")
    for k in range(100):
        propagator(LEO, JD + k, duration=60.0)
        propagate(LEO, JD, duration=60.0, method="rk4", step=60.0 + k, output="final")
    assert len(propagator._calls) <= 32 and len(morvantic.propagator._kept) <= 16


def test_element_sets_go_to_their_own_module():
    (entry,) = morvantic.gp.read("ISS (ZARYA)\n"
                                 "1 25544U 98067A   24001.50000000  .00016717  00000-0  30270-3 0  9999\n"
                                 "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815645432129\n")
    for options in ({"method": "sgp4", "every": 600.0}, {"method": "taylor", "output": "final"}):
        got = Propagator(**options)(entry, "2024-01-01T12:00:00", duration=3600.0)
        same(got, propagate(entry, "2024-01-01T12:00:00", duration=3600.0, **options))


def test_the_options_are_taken_as_they_are_when_it_is_made():
    terms = [morvantic.forces.PointMass()]
    propagator = Propagator(method="rk1012", forces=terms)
    terms.append(morvantic.forces.J2())
    assert propagator(LEO, JD, duration=600.0).forces.model.names == ("point_mass",)
    assert "rk1012" in repr(propagator) and propagator.method.name == "rk1012"


def test_a_run_started_inside_a_callback_keeps_its_own_room():
    """A custom event's function that propagates between the chunks of its own run."""
    inner = []

    def height(t, y):
        inner.append(propagate(LEO, JD, duration=60.0, method="rk4", step=10.0).y[-1].tobytes())
        return np.linalg.norm(y[:, :3], axis=1) - 6.8e6

    options = {"method": "rk4", "step": 10.0, "every": 30.0, "events": [events.Custom(height)]}
    got = Propagator(**options)(LEO, JD, duration=6000.0)
    same(got, fresh(LEO, JD, None, 6000.0, **options))
    assert inner and len(set(inner)) == 1


def test_calls_from_many_threads_at_once():
    propagator = Propagator(method="taylor", every=300.0)
    calls = [(LEO if k % 2 else MOLNIYA, [JD, "2024-03-01T06:00:00", 0.5][k % 3], 1800.0 * (1 + k % 4))
             for k in range(48)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EpochWarning)
        expected = [fresh(state, start, None, duration, method="taylor", every=300.0)
                    for state, start, duration in calls]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for _ in range(3):
                got = list(pool.map(lambda call: propagator(call[0], call[1], duration=call[2]), calls))
                for a, b in zip(got, expected):
                    same(a, b)
                got = list(pool.map(lambda call: propagate(call[0], call[1], duration=call[2], method="taylor",
                                                           every=300.0), calls))
                for a, b in zip(got, expected):
                    same(a, b)


def test_a_call_made_while_another_reads_its_points_leaves_them_as_they_were(monkeypatch):
    """Python that runs between a call's engine run and the copy of its points (a signal
    handler, a finalizer) and propagates on the same thread."""
    import morvantic.propagator as module

    outer, inner = Propagator(method="taylor", every=600.0), Propagator(method="taylor", output="final")
    buffer, nested = module._buffer, []

    def reading(pointer, size):
        if not nested:
            nested.append(None)
            nested.append(inner(MOLNIYA, JD, duration=7200.0))
        return buffer(pointer, size)

    monkeypatch.setattr(module, "_buffer", reading)
    got = outer(LEO, JD, duration=3600.0)
    monkeypatch.undo()
    same(got, fresh(LEO, JD, None, 3600.0, method="taylor", every=600.0))
    same(nested[1], fresh(MOLNIYA, JD, None, 7200.0, method="taylor", output="final"))
