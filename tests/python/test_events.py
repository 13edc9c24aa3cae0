"""Events: every kind against a brute-force search, counts and durations, terminal events in
each output mode, bad input, and the command line.

The brute force is a run at a ten times tighter tolerance sampled every second, its functions
computed here from independent references (heights through Trajectory.geodetic, the Sun from
pyerfa, elevations from GroundStation.look_angles), each sign change bisected on that run's
dense output."""

import functools
import json
import math
import pickle

import erfa
import numpy as np
import pytest

import morvantic
from morvantic import GroundStation, propagate, propagate_many, state_from_elements
from morvantic import events as ev
from morvantic.cli import main
from morvantic.constants import EARTH_RADIUS

START = "2024-03-01T00:00:00"  # UTC
DAY = 86400.0
TOL = 1e-9  # the runs', rk1012's default; the brute force's is ten times tighter
SUN_RADIUS = 6.957e8  # m, the IAU 2015 nominal solar radius
AGREEMENT = 1e-3  # s


def elements(a, e, i, raan, argp, nu):
    return state_from_elements(a, e, i, raan, argp, nu, degrees=True).tolist()


ORBITS = {  # none starts on a node or an apsis
    "leo": elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 10.0),
    "sso": elements(7078137.0, 0.001, 98.19, 10.0, 90.0, 5.0),
    "molniya": elements(26554e3, 0.74, 63.4, 60.0, 270.0, 20.0),
    "gto": elements(24396e3, 0.7306, 27.0, 0.0, 180.0, 20.0),
}
FALLING = {  # perigees below the surface, each started at apogee
    "leo": elements(6578e3, 0.04, 51.64, 30.0, 40.0, 180.0),
    "sso": elements(6700e3, 0.06, 98.19, 10.0, 90.0, 180.0),
    "molniya": elements(26554e3, 0.77, 63.4, 60.0, 270.0, 180.0),
    "gto": elements(24396e3, 0.75, 27.0, 0.0, 180.0, 180.0),
}
STATION = GroundStation(52.0, 4.4, 30.0, name="Noordwijk")


# --- the brute force -----------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def reference(state, span=DAY):
    """The run of the brute force: through the Earth if need be."""
    return propagate(list(state), START, duration=span, tol=TOL / 10.0, impact=False)


def bisected(g, lo, hi):
    """The roots of g between the times lo and hi (arrays, g of opposite signs at the ends) to 1e-7 s."""
    g_lo = g(lo)
    while (hi - lo).max(initial=0.0) > 1e-7:
        middle = 0.5 * (lo + hi)
        g_middle = g(middle)
        same = (g_middle > 0.0) == (g_lo > 0.0)
        lo, hi, g_lo = np.where(same, middle, lo), np.where(same, hi, middle), np.where(same, g_middle, g_lo)
    return lo


def crossings(g, span, direction, step=1.0, margin=0.0):
    """The times where g rises (+1) or falls (-1) through zero within [margin, span - margin]."""
    t = np.arange(margin, span - margin, step)
    t = np.append(t, span - margin)
    values = g(t)
    above = values > 0.0
    k = np.flatnonzero(above[:-1] != above[1:])
    if direction:
        k = k[above[k + 1] if direction > 0 else ~above[k + 1]]
    return bisected(g, t[k], t[k + 1]) if len(k) else np.zeros(0)


def height(trajectory, h=0.0, earth_orientation="auto"):
    return lambda t: trajectory.geodetic(t, earth_orientation=earth_orientation).height - h


def along(trajectory, f):
    return lambda t: f(trajectory.sample(t))


def sun(epochs):
    """The Sun's geocentric position (m) at the epochs, from pyerfa, geometric."""
    tt = epochs.to("TT")
    return -erfa.epv00(tt.jd1, tt.jd2)[0]["p"] * erfa.DAU


def sunlit(positions, suns):
    """The angle between the Earth's and the Sun's centres seen from each position less the sum
    (penumbra) and the difference (umbra) of their apparent radii: both positive in sunlight."""
    to_sun = suns - positions
    d_earth, d_sun = np.linalg.norm(positions, axis=1), np.linalg.norm(to_sun, axis=1)
    separation = np.arccos(np.clip(-np.einsum("ij,ij->i", positions, to_sun) / (d_earth * d_sun), -1.0, 1.0))
    earth, solar = np.arcsin(EARTH_RADIUS / d_earth), np.arcsin(SUN_RADIUS / d_sun)
    return separation - (earth + solar), separation - (earth - solar)


def sun_along(epoch, t):
    """pyerfa's Sun at the times; on a long grid, which only brackets the crossings, computed
    every minute and interpolated (metres off)."""
    if len(t) < 1000:
        return sun(epoch + t)
    nodes = np.arange(t[0], t[-1] + 120.0, 60.0)
    return np.column_stack([np.interp(t, nodes, c) for c in sun(epoch + nodes).T])


def shadow(trajectory, umbra):
    return lambda t: sunlit(trajectory.sample(t)[:, :3], sun_along(trajectory.epoch, t))[1 if umbra else 0]


def elevation(trajectory, station, minimum=0.0):
    return lambda t: station.look_angles(trajectory, trajectory.epoch + t).elevation - minimum


def elevation_rate(trajectory, station, h=0.5):
    above = elevation(trajectory, station)
    return lambda t: (above(t + h) - above(t - h)) / (2.0 * h)


def meridian(t, states):
    """A custom event's function: the plane x = y."""
    return states[:, 0] - states[:, 1]


def both(g, rising, falling):
    return {rising: (g, 1), falling: (g, -1)}


def radial_velocity(states):
    return np.einsum("ij,ij->i", states[:, :3], states[:, 3:])


# What each kind is given and, for each name it reports, the brute force's function and direction.
KINDS = {
    "altitude": lambda r, h: ([ev.Altitude(h)], both(height(r, h), "altitude_rising", "altitude_falling")),
    "node": lambda r, h: ([ev.Node()], both(along(r, lambda y: y[:, 2]), "ascending_node", "descending_node")),
    "apsis": lambda r, h: ([ev.Apsis()], both(along(r, radial_velocity), "periapsis", "apoapsis")),
    "eclipse": lambda r, h: ([ev.Eclipse()], {**both(shadow(r, False), "penumbra_exit", "penumbra_entry"),
                                              **both(shadow(r, True), "umbra_exit", "umbra_entry")}),
    "pass": lambda r, h: ([ev.StationPass(STATION)], {**both(elevation(r, STATION), "rise", "set"),
                                                      "culmination": (elevation_rate(r, STATION), -1)}),
    "custom": lambda r, h: ([ev.Custom(meridian)], {"meridian": (along(r, lambda y: meridian(None, y)), 0)}),
    "custom, increasing": lambda r, h: ([ev.Custom(meridian, "increasing", name="x>y")],
                                        {"x>y": (along(r, lambda y: meridian(None, y)), 1)}),
}
HEIGHTS = {"leo": 410e3, "sso": 715e3, "molniya": 20000e3, "gto": 1000e3}
CASES = [(orbit, kind) for orbit, kinds in {
    "leo": ("altitude", "node", "apsis", "eclipse", "pass", "custom", "custom, increasing"),
    "sso": ("altitude", "node", "apsis", "eclipse", "pass", "custom"),
    "molniya": ("altitude", "node", "apsis", "pass", "custom"),  # its day has no shadow
    "gto": ("altitude", "node", "apsis", "eclipse", "custom"),  # its track stays south of the station
}.items() for kind in kinds]


def brute_force(orbit, kind, way=1):
    """The events of the run and, for each name, the brute force's times: ``way`` -1 runs back in
    time from the brute force's end, its events' times counted from START."""
    state = ORBITS[orbit]
    events, expected = KINDS[kind](reference(tuple(state)), HEIGHTS[orbit])
    if way > 0:
        run = propagate(state, START, duration=DAY, tol=TOL, events=events)
    else:
        end = reference(tuple(state))
        run = propagate(end.y[-1], end.epochs[-1], duration=-DAY, tol=TOL, events=events)
    found = {}
    for name, (g, direction) in expected.items():
        times = crossings(g, DAY, direction, margin=1.0 if name == "culmination" else 0.0)
        if name == "culmination":  # a pass's: above the horizon
            times = times[elevation(reference(tuple(state)), STATION)(times) >= 0.0]
        found[name] = times
    return run, found


@pytest.mark.parametrize("way", [1, -1])  # forward, and back in time over the same day
@pytest.mark.parametrize("orbit, kind", CASES)
def test_event_times_agree_with_a_brute_force_search(orbit, kind, way):
    run, expected = brute_force(orbit, kind, way)
    assert run.stopped_by is None and sum(map(len, expected.values())) > 0
    table = run.events
    found = {name if kind == "custom" else kind for name, kind in zip(table.name, table.kind)}
    assert sorted(found) == sorted(name for name, times in expected.items() if len(times))
    for name, times in expected.items():
        t = run.events.named(name).t
        if way < 0:  # in the order of the run: decreasing time
            assert (np.diff(t) < 0.0).all(), name
            t = t[::-1] + DAY
        assert len(t) == len(times), name
        np.testing.assert_allclose(t, times, rtol=0.0, atol=AGREEMENT, err_msg=name)


@pytest.mark.parametrize("orbit", FALLING)
def test_impact_agrees_with_a_brute_force_search(orbit):
    state = FALLING[orbit]
    run = propagate(state, START, duration=DAY, tol=TOL)
    expected = crossings(height(reference(tuple(state))), DAY, -1)[0]
    assert run.stopped_by == "impact" and list(run.events.name) == ["impact"]
    assert abs(run.events.t[0] - expected) < AGREEMENT
    assert run.t[-1] == run.events.t[0] and (run.y[-1] == run.events.state[0]).all()
    assert abs(run.geodetic([run.t[-1]]).height[0]) < 0.1  # on the surface: polar motion apart


@pytest.mark.parametrize("orbit, extreme, depth", [("leo", max, 1.0), ("leo", max, 0.01), ("sso", min, 1.0),
                                                   ("molniya", min, 1.0)])
def test_two_crossings_within_a_step_are_found(orbit, extreme, depth):
    state = ORBITS[orbit]
    g = height(reference(tuple(state)))
    t = np.arange(0.0, DAY, 1.0)
    k = int(np.argmax(g(t)) if extreme is max else np.argmin(g(t)))
    near = np.linspace(t[max(k - 1, 0)], t[min(k + 1, len(t) - 1)], 1001)
    level = extreme(g(near)) + (depth if extreme is min else -depth)
    above = height(reference(tuple(state)), level)
    expected = np.sort(np.concatenate([crossings(above, DAY, 1), crossings(above, DAY, -1)]))  # over 1.1 s apart
    run = propagate(state, START, duration=DAY, tol=TOL, events=[ev.Altitude(level)])
    assert len(run.events) == len(expected) >= 2
    np.testing.assert_allclose(run.events.t, expected, rtol=0.0, atol=AGREEMENT)


@pytest.mark.parametrize("days", [1, 30, 365])
def test_heights_at_altitude_events_are_those_of_trajectory_geodetic_to_centimetres(days):
    run = propagate(ORBITS["leo"], START, duration=days * DAY, events=[ev.Altitude(410e3)])
    assert len(run.events) > 30 * days
    assert np.abs(run.geodetic(run.events.t).height - 410e3).max() < 0.1


@pytest.mark.parametrize("days", [30, 365])
def test_an_impact_does_not_depend_on_the_end_asked_for(days):
    near, far = (propagate(FALLING["sso"], START, duration=span) for span in (DAY, days * DAY))
    assert far.stopped_by == "impact" and abs(far.events.t[0] - near.events.t[0]) < AGREEMENT
    assert abs(far.geodetic([far.t[-1]]).height[0]) < 0.1


@pytest.mark.parametrize("orbit", ORBITS)
def test_nodes_and_apsides_over_ten_days_count_the_orbits(orbit):
    run = propagate(ORBITS[orbit], START, duration=10 * DAY, every=60.0, events=[ev.Node(), ev.Apsis()])
    a = run.elements()[:, 0].mean()  # the mean semi-major axis: J2 swings the osculating one by percents
    orbits = 10 * DAY / (2.0 * math.pi * math.sqrt(a ** 3 / morvantic.EARTH_MU))
    table = run.events
    for first, second in (("ascending_node", "descending_node"), ("periapsis", "apoapsis")):
        names = [n for n in table.name if n in (first, second)]
        assert all(x != y for x, y in zip(names, names[1:])), f"{first} and {second} alternate"
        for name in (first, second):
            assert abs(names.count(name) - orbits) < 1.0, name


def test_eclipse_durations_of_a_day_agree_with_a_conical_shadow_sampled_every_second():
    run = propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Eclipse()])
    t = np.arange(0.0, DAY + 1.0)
    in_shadow = [g < 0.0 for g in sunlit(run.sample(t)[:, :3], sun_along(run.epoch, t))]
    for (entry, exit_), shaded in zip((("penumbra_entry", "penumbra_exit"), ("umbra_entry", "umbra_exit")), in_shadow):
        edges = np.flatnonzero(np.diff(shaded.astype(int)))
        assert not shaded[0] and not shaded[-1]  # whole eclipses only, in both
        sampled = np.diff(edges.reshape(-1, 2), axis=1).ravel()  # seconds in shadow
        durations = run.events.named(exit_).t - run.events.named(entry).t
        assert len(sampled) == len(durations) > 10
        assert np.abs(durations - sampled).max() <= 1.0
        assert durations.min() > (1500.0 if entry == "umbra_entry" else 1510.0)


# --- names and custom events -----------------------------------------------------------------

def test_each_crossing_names_its_event_and_keeps_its_kind_and_source():
    robledo, goldstone = GroundStation(40.43, -4.25, 800.0, name="Robledo"), GroundStation(35.43, -116.89, 1000.0)
    events = [ev.StationPass(robledo, 5.0), ev.StationPass(goldstone), ev.Altitude(120e3, "decreasing"),
              ev.Altitude(405e3, geodetic=False), ev.Node(name="equator")]
    run = propagate(ORBITS["leo"], START, duration=DAY, events=events, impact=False)
    table = run.events
    assert set(table.name) == {"rise:Robledo", "culmination:Robledo", "set:Robledo", "rise:station_35.43_-116.89",
                               "culmination:station_35.43_-116.89", "set:station_35.43_-116.89",
                               "altitude_rising:405km_spherical", "altitude_falling:405km_spherical",
                               "ascending_node:equator", "descending_node:equator"}  # the 120 km one never happens
    for name, kind, source in zip(table.name, table.kind, table.source):
        assert name.split(":")[0] == kind and source is events[[e.name for e in events].index(name.split(":")[1])]
    assert len(table.named("rise")) == len(table.named("rise:Robledo")) + len(table.named("rise:station_35.43_-116.89"))
    assert (table.of(events[0]).name == np.array(["rise:Robledo", "culmination:Robledo", "set:Robledo"] *
                                                 (len(table.of(events[0])) // 3))).all()
    record = table[0]
    assert record.source is table.source[0] and record.kind == table.kind[0] and len(record) == 5
    copy = pickle.loads(pickle.dumps(run))
    assert list(copy.events.name) == list(table.name) and list(copy.events.kind) == list(table.kind)
    assert [repr(e) for e in copy.events.source] == [repr(e) for e in table.source]
    frame = table.to_dataframe()
    assert list(frame["kind"]) == list(table.kind) and frame["source"].iloc[0] is table.source[0]
    assert run.stopped_by is None and repr(ev.Node(name="equator")) == "Node(name='equator')"
    with pytest.raises(TypeError, match="name"):
        ev.Apsis(name=3)


def radius_below(state, depth, **options):
    """A radius ``depth`` metres below the largest of a run's samples every half second: those of
    its steps' own polynomials."""
    return float(np.max(np.linalg.norm(propagate(state, START, every=0.5, **options).position, axis=1))) - depth


@pytest.mark.parametrize("way", [1, -1])  # forward, and back in time
@pytest.mark.parametrize("method", [name for name, m in morvantic.METHODS.items() if m.integrator])
@pytest.mark.parametrize("depth", [0.01, 1.0, 100.0])
def test_a_custom_event_finds_what_the_equivalent_built_in_event_finds(method, depth, way):
    # |r| - r0 just below apoapsis: both crossings lie within one step, whose ends are below.
    options = {"duration": way * 0.1 * DAY, "method": method, "step": {"verlet": 1.0}.get(method)}
    r0 = radius_below(ORBITS["leo"], depth, **options)
    run = propagate(ORBITS["leo"], START, **options,
                    events=[ev.Custom(lambda t, y: np.linalg.norm(y[:, :3], axis=1) - r0, name="r0"),
                            ev.Altitude(r0 - EARTH_RADIUS, geodetic=False)])
    custom, built_in = run.events.named("r0"), run.events.named("altitude_rising", "altitude_falling")
    # (A graze of a centimetre inside a Taylor step of some 560 s escapes the cubic guard of both:
    # the cubic through the ends turns a few seconds off the maximum.)
    assert len(custom) == len(built_in) >= (0 if (method, depth) == ("taylor", 0.01) else 2)
    np.testing.assert_allclose(custom.t, built_in.t, rtol=0.0, atol=2e-7)  # each to 1e-7 s
    assert (custom.direction == built_in.direction).all()
    np.testing.assert_allclose(np.linalg.norm(custom.state[:, :3], axis=1), r0, rtol=0.0, atol=1e-4)


@pytest.mark.parametrize("orbit", ["leo", "sso", "molniya", "gto"])
def test_rises_sets_and_culminations_are_located_on_the_exact_station_to_1e_7_s(orbit):
    # The zeros of the elevation above the horizon and of its rate, formed exactly from the ITRF
    # states of a tighter run (the station's table once put rises 3e-6 s and a high orbit's flat
    # culmination 1e-3 s off).
    run = propagate(ORBITS[orbit], START, duration=DAY, events=[ev.StationPass(STATION)])
    truth = propagate(ORBITS[orbit], START, duration=DAY, tol=1e-13, step=10.0)
    up = STATION._axes[2]

    def elevation(t):
        states = truth.in_frame("ITRF", t)
        relative, velocity = states.position - STATION.position, states.velocity
        distance = np.linalg.norm(relative, axis=1)
        sine = relative @ up / distance
        return sine, velocity @ up / distance - sine * np.einsum("ij,ij->i", relative, velocity) / distance ** 2

    for kinds, which in ((("rise", "set"), 0), (("culmination",), 1)):
        found = run.events.named(*kinds).t
        assert len(found) >= 2
        expected = bisected(lambda t: elevation(t)[which], found - 0.01, found + 0.01)
        np.testing.assert_allclose(found, expected, rtol=0.0, atol=2e-7, err_msg=kinds[0])


def test_a_custom_event_on_taylor_steps_follows_forces_that_turn_with_the_earth():
    # A Taylor step's series is formed again from the step's start, with the forces' clock (the
    # Earth's axis, the field's rotation) set there: a day's error in it is 1e-5 m, 1e-4 s here.
    from morvantic.forces import Gravity

    options = {"duration": 0.1 * DAY, "method": "taylor", "forces": [Gravity(degree=8)]}
    r0 = radius_below(ORBITS["leo"], 1.0, **options)
    run = propagate(ORBITS["leo"], START, **options,
                    events=[ev.Custom(lambda t, y: np.linalg.norm(y[:, :3], axis=1) - r0, name="r0"),
                            ev.Altitude(r0 - EARTH_RADIUS, geodetic=False)])
    custom, built_in = run.events.named("r0"), run.events.named("altitude_rising", "altitude_falling")
    assert len(custom) == len(built_in) == 2
    np.testing.assert_allclose(custom.t, built_in.t, rtol=0.0, atol=2e-7)


def test_a_custom_event_with_a_rate_agrees_with_one_whose_rate_is_estimated():
    def radial_speed(t, y):
        return np.einsum("ij,ij->i", y[:, :3], y[:, 3:]) / np.linalg.norm(y[:, :3], axis=1)

    r0 = radius_below(ORBITS["sso"], 1.0, duration=0.1 * DAY, method="taylor")
    function = lambda t, y: np.linalg.norm(y[:, :3], axis=1) - r0  # noqa: E731
    runs = [propagate(ORBITS["sso"], START, duration=0.1 * DAY, method="taylor",
                      events=[ev.Custom(function, name="r", rate=rate)]) for rate in (None, radial_speed)]
    assert len(runs[0].events) == len(runs[1].events) == 2
    np.testing.assert_allclose(runs[0].events.t, runs[1].events.t, rtol=0.0, atol=1e-6)


# --- terminal events ---------------------------------------------------------------------------

MODES = {"points": {}, "every": {"every": 60.0}, "final": {"output": "final"}}
ON_THE_NODE = elements(6778137.0, 0.0005, 51.6, 0.0, 0.0, 0.0)  # a crossing at the start counts
TERMINAL = {  # the state, the events, the name and the count of the event that ends the run
    "impact": (FALLING["leo"], [], "impact", 1),
    "third ascending node": (ORBITS["leo"], [ev.Node("ascending", terminal=True, max_count=3)], "ascending_node", 3),
    "second meridian": (ORBITS["leo"], [ev.Custom(meridian, terminal=True, max_count=2, name="x=y")], "x=y", 2),
    "falling through 300 km": (FALLING["leo"], [ev.Altitude(300e3, "decreasing", terminal=True)],
                               "altitude_falling:300km", 1),
    "a node at the start": (ON_THE_NODE, [ev.Node(terminal=True)], "ascending_node", 1),
    "a custom zero at the start": (ON_THE_NODE, [ev.Custom(lambda t, y: y[:, 2], terminal=True, name="z")], "z", 1),
}
@pytest.mark.parametrize("case", TERMINAL)
def test_a_terminal_event_ends_the_run_on_its_state_in_every_output_mode(case):
    state, events, name, count = TERMINAL[case]
    runs = {mode: propagate(state, START, duration=DAY, events=events, **options) for mode, options in MODES.items()}
    for mode, run in runs.items():
        table = run.events
        assert run.stopped_by == name and table.name[-1] == name and len(table.named(name)) == count, mode
        assert run.t[-1] == table.t[-1] < DAY and (run.y[-1] == table.state[-1]).all(), mode
        assert (np.diff(run.t) > 0.0).all(), mode
        assert run.jd[-1] == pytest.approx(table.jd[-1], abs=1e-11)
    assert runs["final"].t.tolist() == sorted({0.0, float(runs["final"].t[-1])})  # the start and the stop
    every = runs["every"]
    np.testing.assert_array_equal(every.t[:-1], np.arange(len(every) - 1) * 60.0)
    # (Past the last step point the points' polynomial ends on the event state, not the step's end.)
    np.testing.assert_allclose(every.y[:-1], runs["points"].sample(every.t[:-1]), rtol=1e-12, atol=1e-6)
    # The same steps in each mode: the same event, bit for bit.
    for run in runs.values():
        assert run.t[-1] == runs["points"].t[-1] and (run.y[-1] == runs["points"].y[-1]).all()


def test_max_count_keeps_the_first_events_and_the_run_goes_on():
    run = propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Node(max_count=3), ev.Apsis("apoapsis")])
    everything = propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Node(), ev.Apsis("apoapsis")])
    assert run.stopped_by is None and run.t[-1] == DAY
    nodes = everything.events.named("ascending_node", "descending_node")
    np.testing.assert_array_equal(run.events.named("ascending_node", "descending_node").t, nodes.t[:3])
    np.testing.assert_array_equal(run.events.named("apoapsis").t, everything.events.named("apoapsis").t)
    assert set(run.events.name) == {"ascending_node", "descending_node", "apoapsis"}


@pytest.mark.parametrize("events, impact, stops, in_blocks", [
    pytest.param([], True, ["impact", None, "impact", "impact"], True, id="impact"),
    pytest.param([ev.Altitude(300e3, "decreasing", geodetic=False, terminal=True)], False,
                 ["altitude_falling:300km_spherical", None, "altitude_falling:300km_spherical",
                  "altitude_falling:300km_spherical"], True, id="300 km falling"),
    # Either way: which of the two names a stop has, a block's run cannot tell; one at a time, then.
    pytest.param([ev.Node(terminal=True)], False, ["ascending_node", "descending_node", "ascending_node",
                                                   "ascending_node"], False, id="a node"),
    pytest.param([ev.Altitude(405e3, terminal=True)], False, ["altitude_falling:405km", "altitude_rising:405km",
                                                               "altitude_falling:405km", "altitude_falling:405km"],
                 False,
                 id="405 km"),
])
def test_a_block_of_runs_stops_as_each_run_alone(monkeypatch, events, impact, stops, in_blocks):
    from morvantic import _blocks

    blocks = []
    original = _blocks.pooled
    monkeypatch.setattr(_blocks, "pooled", lambda tasks, *rest: blocks.extend(len(task[1]) for task in tasks) or
                        original(tasks, *rest))
    states = [FALLING["leo"], ORBITS["leo"], FALLING["sso"], FALLING["gto"]]
    many = propagate_many(states, START, duration=0.25 * DAY, workers=1, events=events, impact=impact)
    assert blocks == ([len(states)] if in_blocks else [])  # the block path reports how each run ended
    for state, run in zip(states, many):
        one = propagate(state, START, duration=0.25 * DAY, events=events, impact=impact)
        assert run.stopped_by == one.stopped_by and len(run) == len(one)
        np.testing.assert_array_equal(run.t, one.t)
        np.testing.assert_array_equal(run.y, one.y)
        np.testing.assert_array_equal(run.events.t, one.events.t)
        np.testing.assert_array_equal(run.events.direction, one.events.direction)
        assert list(run.events.name) == list(one.events.name)
    assert [run.stopped_by for run in many] == stops


def test_impact_false_flies_through_the_earth():
    run = propagate(FALLING["leo"], START, duration=0.1 * DAY, impact=False)
    assert run.stopped_by is None and len(run.events) == 0 and run.t[-1] == 0.1 * DAY
    assert run.geodetic().height.min() < -50e3


@pytest.mark.parametrize("method", list(morvantic.INTEGRATORS))
@pytest.mark.parametrize("output", ["points", "final"])
def test_a_start_on_the_surface_heading_down_stops_at_once_about_the_z_axis_too(method, output):
    """Day counts have the z axis for the pole, on whose equator the height is exactly 0."""
    for start in (0.0, START):
        run = propagate([EARTH_RADIUS, 0.0, 0.0, -10.0, 7000.0, 0.0], start, duration=864.0, method=method,
                        output=output)
        assert run.stopped_by == "impact" and run.t[-1] < 0.1, (start, run)  # (a dated pole: a few cm up)
        assert list(run.events.name) == ["impact"] and run.events.direction[0] == -1
    heading_up = propagate([EARTH_RADIUS, 0.0, 0.0, 10.0, 8000.0, 0.0], 0.0, duration=864.0, method=method,
                           output=output)
    assert heading_up.stopped_by is None and heading_up.t[-1] == 864.0


def test_the_command_line_stops_a_surface_start_heading_down(tmp_path, capsys):
    assert main(["propagate", "--state", str(EARTH_RADIUS), "0", "0", "-10", "7000", "0", "--start", "2600000",
                 "--time-system", "TT", "--days", "0.01", "--output", str(tmp_path / "out.csv")]) == 0  # after 2200
    assert "stopped by impact" in capsys.readouterr().err


@pytest.mark.parametrize("method", list(morvantic.INTEGRATORS))
@pytest.mark.parametrize("output", ["points", "final"])
def test_a_fall_through_the_centre_without_impact_is_a_propagation_error_for_every_method(method, output):
    with pytest.raises(morvantic.PropagationError) as caught:
        propagate([7e6, 0.0, 0.0, 0.0, 0.0, 0.0], 0.0, 0.1, method=method, impact=False, output=output)
    # about 1030 s of free fall; yoshida8's 60 s steps lose the orbit a few steps before
    assert 700.0 < caught.value.epoch * DAY < 1031.0
    if not morvantic.INTEGRATORS[method].adaptive:
        assert "passed through or next to the Earth's centre" in str(caught.value)
    elif method != "taylor":
        assert "shrank below what the time's resolution allows" in str(caught.value)


def test_fixed_steps_too_long_for_an_orbit_but_not_singular_still_run():
    """The check looks for a passage by the centre, not for coarse accuracy."""
    leo = state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0, degrees=True)
    for method, step in (("rk4", 300.0), ("verlet", 120.0), ("yoshida4", 300.0), ("yoshida8", 600.0)):
        run = propagate(leo, 0.0, 1.0, method=method, step=step, output="final")
        assert run.t[-1] == DAY


@pytest.mark.parametrize("call, where", [
    (lambda below: propagate(below, START, duration=60.0), "state starts"),
    (lambda below: propagate_many([ORBITS["leo"], ORBITS["sso"], below], START, duration=60.0),
     r"states\[2\]: the state starts"),
])
def test_a_start_below_the_surface_is_refused_naming_the_state(call, where):
    below = [0.0, 0.0, 6356e3, 7000.0, 0.0, 0.0]  # 752 m under the pole
    with pytest.raises(ValueError, match=f"^{where} 75[0-9]\\.?[0-9]* m below the Earth's surface.*impact=False"):
        call(below)
    assert propagate(below, START, duration=60.0, impact=False).stopped_by is None


# --- bad input ---------------------------------------------------------------------------------

@pytest.mark.parametrize("make, error, message", [
    (lambda: ev.Altitude(math.nan), ValueError, "altitude: height"),
    (lambda: ev.Altitude(math.inf, "decreasing"), ValueError, "altitude: height"),
    (lambda: ev.Altitude(1e5, "up"), ValueError, "altitude: direction must be one of 'both', 'rising' or 'falling'"),
    (lambda: ev.Node("north"), ValueError, "node: direction must be one of 'both', 'ascending', 'descending'"),
    (lambda: ev.Apsis("perigee"), ValueError, "apsis: kind must be one of 'both', 'periapsis', 'apoapsis'"),
    (lambda: ev.Custom(meridian, direction=2), ValueError, "custom: direction"),
    (lambda: ev.Custom("x"), TypeError, "custom: function must be callable"),
    (lambda: GroundStation(90.5, 0.0, 0.0), ValueError, r"latitude must lie within \[-90, 90\]"),
    (lambda: GroundStation(-91.0, 0.0, 0.0), ValueError, r"latitude must lie within \[-90, 90\]"),
    (lambda: ev.StationPass(STATION, min_elevation=95.0), ValueError, "pass: min_elevation"),
    (lambda: ev.StationPass((52.0, 4.4, 0.0)), TypeError, "pass: station must be a morvantic.GroundStation"),
    (lambda: ev.Node(terminal="yes"), TypeError, "node: terminal must be True or False"),
    (lambda: ev.Apsis(max_count=0), ValueError, "apsis: max_count must be at least 1"),
    (lambda: propagate(ORBITS["leo"], START, duration=60.0, events=[ev.Node, ev.Apsis()]), TypeError,
     "events must be morvantic.events objects"),
    (lambda: propagate(ORBITS["leo"], START, duration=60.0, impact="no"), TypeError, "impact must be True or False"),
    (lambda: propagate(ORBITS["leo"], "2250-01-01", duration=60.0, events=ev.Eclipse()), ValueError,
     "eclipse: the Sun's position needs a propagation from 1800-01-02T12:00:00 to 2199-12-29T12:00:00 TT at the "
     "widest"),
    (lambda: propagate(ORBITS["leo"], (2524590.5, 0.0), 2524591.0 + 1e-9, events=ev.Eclipse()), ValueError,
     r"Julian dates 2378498.0 to 2524591.0, .* this one runs from 2524590.5 to 2524591.0"),
    (lambda: propagate(ORBITS["leo"], (2378498.0 - 1e-9, 0.0), 2378498.5, events=ev.Eclipse()), ValueError,
     r"Julian dates 2378498.0 to 2524591.0"),
    (lambda: ev.Node(max_count=2 ** 64), ValueError, r"node: max_count must be at least 1 and below 2\*\*63"),
])
def test_bad_events_are_refused_by_name(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.mark.filterwarnings("error::erfa.ErfaWarning")
@pytest.mark.parametrize("start", [(2378498.0, 0.0), (2524590.0, 0.0), "2150-01-01T00:00:00"])
def test_eclipses_across_the_whole_range_said_to_be_fine_give_no_warning(start):
    """The range the refusal names, to its ends: a TT day from each."""
    run = propagate(ORBITS["leo"], start, duration=DAY, events=[ev.Eclipse()])
    assert len(run.events.named("umbra_entry")) >= 14



class Counted:
    """A custom event's function returning ``result(t, states)``, counting its calls."""

    def __init__(self, result):
        self.result, self.calls = result, 0

    def __call__(self, t, states):
        self.calls += 1
        assert t.shape == (len(states),) and states.shape == (len(t), 6)
        return self.result(t, states)


@pytest.mark.parametrize("result, error, message", [
    (lambda t, y: t[:-1], ValueError, r"custom event 'odd' must return an array of shape \((\d+),\) for \1 states, "
                                      r"got shape \(\d+,\)"),
    (lambda t, y: y, ValueError, r"custom event 'odd' must return an array of shape .* got shape \(\d+, 6\)"),
    (lambda t, y: None, ValueError, r"custom event 'odd' must return an array of shape .* got shape \(\)"),
    (lambda t, y: ["up"] * len(t), TypeError, r"custom event 'odd' must return \d+ numbers, got list"),
    (lambda t, y: {"x": 1.0}, TypeError, r"custom event 'odd' must return \d+ numbers, got dict"),
])
def test_a_custom_function_of_the_wrong_shape_or_type_is_named_at_its_first_call(result, error, message):
    function = Counted(result)
    with pytest.raises(error, match=message):
        propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Custom(function, name="odd")])
    assert function.calls == 1


def test_an_exception_of_a_custom_function_propagates_with_the_event_and_the_epoch():
    def broken(t, states):
        raise ZeroDivisionError("no meridian here")

    function = Counted(broken)
    with pytest.raises(ZeroDivisionError, match="no meridian here") as caught:
        propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Custom(function, name="meridian")])
    assert function.calls == 1
    (note,) = caught.value.__notes__
    assert "custom event 'meridian'" in note and "2024-03-01" in note


def test_a_custom_function_turning_nan_makes_no_crossing_or_is_refused_by_name():
    def partly(t, states):
        values = meridian(t, states)
        values[t > 3000.0] = np.nan
        return values

    try:
        run = propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Custom(partly, name="partly")])
    except ValueError as exc:
        assert "partly" in str(exc)
    else:
        everywhere = propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Custom(meridian)])
        assert np.isin(run.events.t, everywhere.events.t).all()


def test_a_custom_function_cannot_change_the_states_it_is_given():
    def scribbles(t, y):
        values = y[:, 2].copy()
        try:
            y[:, 2] = 1e9  # a read-only array refuses this...
        except ValueError:
            pass
        y.flags.writeable = t.flags.writeable = True  # ...and a copy, written into, changes nothing
        y[:, :] = 0.0
        t[:] = 1e12
        return values

    state = ORBITS["leo"]
    plain = propagate(state, START, duration=DAY / 4, events=[ev.Node()])
    custom = propagate(state, START, duration=DAY / 4, events=[ev.Custom(scribbles, name="z")])
    assert custom.y.tobytes() == plain.y.tobytes() and custom.t.tobytes() == plain.t.tobytes()
    np.testing.assert_allclose(custom.events.t, plain.events.t, atol=1e-6)
    assert custom.events.t.max() < DAY / 4


def test_a_trajectory_pickles_with_its_events():
    run = propagate(ORBITS["leo"], START, duration=DAY, events=[ev.Node("ascending", terminal=True, max_count=3),
                                                                ev.Eclipse()])
    copy = pickle.loads(pickle.dumps(run))
    assert copy.stopped_by == run.stopped_by == "ascending_node" and len(copy.events) == len(run.events) > 10
    assert list(copy.events.name) == list(run.events.name)
    for field in ("t", "direction", "state", "jd"):
        np.testing.assert_array_equal(getattr(copy.events, field), getattr(run.events, field))
    assert str(copy.events.epochs[-1]) == str(run.events.epochs[-1]) and not copy.events.t.flags.writeable
    frame = copy.events.to_dataframe()
    assert list(frame["name"]) == list(run.events.name) and frame["utc"].iloc[0].year == 2024
    # A custom event of a lambda cannot be pickled: its rows lose their source, not the copy its events.
    custom = propagate(ORBITS["leo"], START, duration=0.1 * DAY, events=[ev.Custom(lambda t, y: y[:, 2], name="z"),
                                                                          ev.Apsis()])
    copy = pickle.loads(pickle.dumps(custom))
    assert list(copy.events.name) == list(custom.events.name) and list(copy.events.kind) == list(custom.events.kind)
    assert [type(s).__name__ for s in copy.events.source] == [
        "NoneType" if name == "z" else "Apsis" for name in custom.events.name]


# --- the command line --------------------------------------------------------------------------

LEO_ELEMENTS = ["6778137.0", "0.0005", "51.64", "30.0", "40.0", "10.0"]
FALLING_ELEMENTS = ["6578e3", "0.04", "51.64", "30.0", "40.0", "180.0"]


def command(tmp_path, capsys, *options, elements=LEO_ELEMENTS, days="0.25"):
    """Runs `morvantic propagate` from START; its exit status, standard error and the ephemeris file."""
    out = tmp_path / "out.csv"
    initial = ["--elements", *elements] if elements else []
    status = main(["propagate", "--start", START, "--days", days, *initial, "--output", str(out), *options])
    return status, capsys.readouterr().err, out


@pytest.mark.parametrize("suffix", [".csv", ".json"])
def test_the_command_line_lists_and_writes_the_events(tmp_path, capsys, suffix):
    path = tmp_path / f"events{suffix}"
    status, err, _ = command(tmp_path, capsys, "--events", "impact,node,apsis,eclipse,pass",
                             "--station", "52", "4.4", "30", "--events-output", str(path))
    assert status == 0
    run = propagate(ORBITS["leo"], START, duration=0.25 * DAY,
                    events=[ev.Node(), ev.Apsis(), ev.Eclipse(), ev.StationPass(GroundStation(52.0, 4.4, 30.0))])
    if suffix == ".json":
        rows = json.loads(path.read_text())
    else:
        import csv
        rows = list(csv.DictReader(path.open()))
    assert [row["name"] for row in rows] == list(run.events.name)
    assert {"rise", "set", "culmination", "umbra_entry", "periapsis", "ascending_node"} <= set(run.events.kind)
    np.testing.assert_array_equal([float(row["t"]) for row in rows], run.events.t)
    np.testing.assert_array_equal([[float(row[k]) for k in ("x", "y", "z", "vx", "vy", "vz")] for row in rows],
                                  run.events.state)
    assert rows[0]["epoch"] == str(run.events.epochs[0].iso())
    assert err.count("morvantic: event ") == len(run.events)


@pytest.mark.parametrize("suffix", [".csv", ".json"])
@pytest.mark.parametrize("frame, time_system", [("EME2000", "TT"), ("ITRF", "UTC"), ("GCRF", "TDB")])
def test_the_command_line_writes_the_events_in_the_frame_and_time_system_asked(tmp_path, capsys, suffix, frame,
                                                                              time_system):
    from morvantic.epochs import Epoch
    from morvantic.frames import convert

    path = tmp_path / f"events{suffix}"
    status = main(["propagate", "--start", "2024-03-01T00:00:00", "--time-system", time_system, "--days", "0.25",
                   "--elements", *LEO_ELEMENTS, "--frame", frame.lower(), "--events", "node,apsis",
                   "--output", str(tmp_path / "out.csv"), "--events-output", str(path)])
    capsys.readouterr()
    assert status == 0
    start = Epoch("2024-03-01T00:00:00", time_system)
    run = propagate(ORBITS["leo"], start, duration=0.25 * DAY, events=[ev.Node(), ev.Apsis()])
    rows = json.loads(path.read_text()) if suffix == ".json" else list(__import__("csv").DictReader(path.open()))
    assert {row["frame"] for row in rows} == {frame} and {row["time_system"] for row in rows} == {time_system}
    assert [row["kind"] for row in rows] == list(run.events.kind)
    expected = convert(run.events.state, run.events.epochs, frame).y
    np.testing.assert_array_equal([[float(row[k]) for k in ("x", "y", "z", "vx", "vy", "vz")] for row in rows],
                                  expected)
    assert rows[0]["epoch"] == run.events.epochs[0].iso(9) and run.events.epochs.scale == time_system


@pytest.mark.parametrize("options, events, name", [
    ([], [], "impact"),
    (["--stop-altitude", "300000"], [ev.Altitude(300e3, "decreasing", terminal=True)], "altitude_falling:300km"),
])
def test_the_command_line_says_where_a_terminal_event_stopped_the_run(tmp_path, capsys, options, events, name):
    status, err, out = command(tmp_path, capsys, "--format", "oem", *options, elements=FALLING_ELEMENTS, days="1")
    run = propagate(FALLING["leo"], START, duration=DAY, events=events)
    assert status == 0 and run.stopped_by == name
    (comment,) = [line for line in out.read_text().splitlines() if line.startswith("COMMENT propagated")]
    end = (run.epoch + float(run.t[-1])).iso()
    assert comment.endswith(f"; stopped by {name} at {end} UTC (t = {float(run.t[-1])!r} s), before the requested end")
    assert f"stopped by {name} at {end} UTC" in err


def test_the_command_line_flies_through_the_earth_with_no_impact(tmp_path, capsys):
    status, err, out = command(tmp_path, capsys, "--no-impact", elements=FALLING_ELEMENTS, days="0.1")
    assert status == 0 and "stopped by" not in err
    assert float(out.read_text().splitlines()[-1].split(",")[0]) == 0.1 * DAY
    assert main(["propagate", "--no-impact", "--events", "impact"]) == 2
    assert "--no-impact: not allowed with --events impact" in capsys.readouterr().err


def test_the_command_line_warns_once_of_a_trajectory_beyond_a_million_km(tmp_path, capsys):
    escaping = ["7000e3", "0", "0", "0", "12000", "0"]
    status, err, _ = command(tmp_path, capsys, "--state", *escaping, elements=[], days="10")
    assert status == 0 and err.count("beyond 1e6 km") == 1
    states = tmp_path / "states.csv"
    states.write_text("".join(f"far{k},{','.join(escaping)}\n" for k in range(3)) + "near,7000e3,0,0,0,7546,0\n")
    assert main(["propagate-many", str(states), "--days", "10", "--output-dir", str(tmp_path / "many")]) == 0
    assert capsys.readouterr().err.count("beyond 1e6 km") == 1
    status, err, _ = command(tmp_path, capsys, "--state", "7000e3", "0", "0", "0", "7546", "0", elements=[], days="1")
    assert status == 0 and "beyond" not in err
