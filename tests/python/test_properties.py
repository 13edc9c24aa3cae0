"""The Python API over arbitrary arguments: wrong types, lengths and shapes, NaN, infinities,
subnormals and huge values. A refused argument is a TypeError or ValueError before any work;
valid arguments give results of the promised shapes; nothing else ever comes out.

Every example is drawn with a tag: GOOD (valid and physically tame: it must succeed), WILD
(valid but physically absurd: it may also end in PropagationError or MemoryError) or BAD
(outside the documented domain: it must be refused).

Bounds that keep every example short. A propagation costs its step count times the cost of a
step. Fixed-step methods get at most MAX_POINTS steps, so any finite state is allowed with
them. Adaptive methods shrink their steps without bound near r -> 0 or below a tolerance that
rounding cannot meet, so they only get tame states (perigee above 7000 km, speed below 8 km/s),
spans of at most MAX_SPAN seconds and tolerances of at least 1e-12. A BAD argument is refused
before any computation, so it can sit beside any other.
"""

import math
import os
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from morvantic import (INTEGRATORS as METHODS, PropagationError, Spacecraft, Trajectory, elements_from_state, propagate,
                       propagate_many, state_from_elements)

# The default profile draws the same examples on every run, so a test run is reproducible;
# the thorough one explores afresh each time.
settings.register_profile("morvantic", max_examples=150, deadline=None, database=None, derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", parent=settings.get_profile("morvantic"), max_examples=5000,
                          derandomize=False)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "morvantic"))

MAX_SPAN = 3000.0  # s
MAX_POINTS = 2000  # span / step for the fixed-step methods
ADAPTIVE = tuple(name for name, method in METHODS.items() if method.adaptive)
SYMPLECTIC = tuple(name for name, method in METHODS.items() if method.family == "symplectic")
DAY = 86400.0
GOOD, WILD, BAD = 0, 1, 2
REFUSED = (TypeError, ValueError)
pytestmark = [pytest.mark.filterwarnings("ignore::RuntimeWarning"),  # overflow in arbitrary arithmetic
              pytest.mark.filterwarnings("ignore::morvantic.EpochWarning")]  # arbitrary starts look like MJDs

finite = st.floats(allow_nan=False, allow_infinity=False)
any_float = st.floats()  # NaN, infinities, subnormals, huge
non_finite = st.sampled_from([math.nan, math.inf, -math.inf, np.float64("nan"), np.float32("-inf")])
# An explicit alphabet: no Unicode tables written to the working directory. Its letters make
# near-misses of the method names.
text = st.lists(st.sampled_from("rk4510262verlyoshaRKé\x00 -_."), max_size=8).map("".join)
huge_int = st.integers(min_value=2**1024, max_value=2**1100) | st.integers(max_value=-(2**1024), min_value=-(2**1100))
something_else = st.one_of(
    text, st.binary(max_size=3), st.booleans(), st.complex_numbers(max_magnitude=1e9),
    st.lists(finite, max_size=2), st.dictionaries(text, finite, max_size=1),
    st.decimals(allow_nan=False, allow_infinity=False, places=2), st.just(np.array([1.0, 2.0])),
    st.just(np.array(1.0)), st.builds(object))
not_a_number = st.none() | something_else
# Values that make a list of numbers no longer one (a bool or a 0-d array would pass as a number).
not_an_element = not_a_number.filter(lambda v: not isinstance(v, (bool, list, np.ndarray)))
bad_numbers = not_a_number | non_finite | huge_int | huge_int.map(Fraction)


def tagged(kind, strategy):
    return strategy.map(lambda value: (kind, value))


# States -----------------------------------------------------------------------------------


@st.composite
def tame_states(draw):
    """Elliptic orbits with perigee above 7000 km, in one of the accepted spellings."""
    a = draw(st.floats(7.4e6, 4.2e7))
    e = draw(st.floats(0.0, 0.05))
    angles = [draw(st.floats(0.0, math.pi))] + [draw(st.floats(-10.0, 10.0)) for _ in range(3)]
    state = state_from_elements(a, e, *angles).tolist()
    form = draw(st.sampled_from(["list", "tuple", "array", "float32", "ints", "numpy scalars"]))
    if form == "tuple":
        return tuple(state)
    if form == "array":
        return np.array(state)
    if form == "float32":
        return np.array(state, dtype=np.float32)
    if form == "ints":
        return [int(round(v)) for v in state]
    if form == "numpy scalars":
        return [np.float64(v) for v in state]
    return state


def replace_one(state, value, index):
    values = np.asarray(state, dtype=np.float64).tolist()
    values[index] = value
    return values


bad_states = st.one_of(
    not_a_number.filter(lambda v: not (isinstance(v, list) and len(v) == 6)),
    st.lists(any_float, max_size=9).filter(lambda s: len(s) != 6),
    hnp.arrays(np.float64, hnp.array_shapes(min_dims=0, max_dims=3, max_side=7)).filter(lambda a: a.shape != (6,)),
    st.builds(replace_one, tame_states(), non_finite, st.integers(0, 5)),
    st.builds(replace_one, tame_states(), not_an_element | huge_int, st.integers(0, 5)),
    st.builds(lambda zeros, v: zeros + v, st.lists(st.sampled_from([0.0, -0.0, 0]), min_size=3, max_size=3),
              st.lists(finite, min_size=3, max_size=3)),
    st.just([[1.0, 2.0, 3.0], [4.0, 5.0]]),
    st.just([True] * 6),
    st.just(np.ones(6, dtype=complex)),
    st.just(np.array(["7e6", "0", "0", "0", "7.5e3", "0"])),
)

# Any six finite doubles off the origin: only fixed-step methods take them, whose cost is bounded.
wild_states = st.lists(finite, min_size=6, max_size=6).filter(lambda s: any(s[:3]))


def valid_states(method):
    if method in ADAPTIVE:
        return tagged(GOOD, tame_states())
    return tagged(GOOD, tame_states()) | tagged(WILD, wild_states)


# The other arguments: valid ones tagged GOOD or WILD, refused ones plain --------------------


@st.composite
def valid_epochs(draw):
    """start, end and the span in seconds."""
    start = draw(finite | st.integers(-10**6, 10**7) | st.fractions(-10**4, 10**4, max_denominator=100)
                 | finite.map(np.float32).filter(np.isfinite))
    end = float(start) + draw(st.floats(0.0, MAX_SPAN / DAY))
    span_days = end - float(start)
    # Steps of a subnormal number of days no longer move the epoch.
    return GOOD if span_days == 0 or span_days >= 1e-300 else WILD, (start, end, span_days * DAY)


@st.composite
def bad_epochs(draw):
    _, (start, end, _) = draw(valid_epochs())
    kind = draw(st.sampled_from(["start", "end", "end before start", "span overflow"]))
    if kind == "start":
        return draw(bad_numbers), end, None
    if kind == "end":
        return start, draw(bad_numbers), None
    if kind == "end before start":
        earlier = draw(st.floats(max_value=float(start), exclude_max=True)) if float(start) > -1.7e308 else -math.inf
        return start, earlier, None
    return draw(st.floats(-1.7e308, -1e306)), draw(st.floats(1e306, 1.7e308)), None  # span beyond a double


def valid_steps(method, span):
    if span is None:
        return tagged(GOOD, st.just(60.0) | st.none())
    if span == 0.0:
        return tagged(GOOD, st.floats(min_value=5e-324, allow_infinity=False))
    steps = tagged(GOOD, st.floats(min_value=max(span / MAX_POINTS, 5e-324), allow_infinity=False))
    if span / METHODS[method].default_step <= MAX_POINTS:
        steps |= tagged(GOOD, st.none())
    if method in ADAPTIVE and METHODS[method].family != "taylor":  # whose step is its largest
        # From a first step of 1e-300 s the step doubles to its working size in about a thousand steps.
        steps |= tagged(GOOD, st.floats(1e-300, 1.0))
        if span / 1e308 < 1e-300:
            steps |= tagged(WILD, st.floats(max(span / 1e308, 5e-324), 1e-300))
    return steps


def bad_steps(method, span):
    # None asks for the method's default step.
    steps = bad_numbers.filter(lambda value: value is not None) | st.floats(max_value=0.0) | st.integers(max_value=0)
    if method not in ADAPTIVE and span and span / 1e11 > 5e-324:
        steps |= st.floats(5e-324, span / 1e11)  # more points than any memory holds
    if span and span / 1.8e308 > 5e-324:
        steps |= st.floats(5e-324, span / 1.8e308)  # span / step overflows
    if METHODS[method].family == "taylor" and span and span / 1.0001e9 > 5e-324:
        steps |= st.floats(5e-324, span / 1.0001e9)  # more than 1e9 of its largest steps
    return steps


def valid_tols(method):
    if method in SYMPLECTIC:  # unused, yet checked
        return tagged(GOOD, st.floats(0.0, allow_infinity=False) | st.just(0))
    low = 1e-12 if method in ADAPTIVE else 5e-324
    return tagged(GOOD, st.floats(low, 1e300) | st.integers(1, 10**6) | st.none())  # None: the method's own


def bad_tols(method):
    tols = (bad_numbers.filter(lambda v: v is not None) | st.floats(max_value=-5e-324)
            | st.integers(max_value=-1))
    if METHODS[method].family == "taylor":
        tols |= st.floats(5e-324, 2.0 ** -53, exclude_max=True)  # below what a step can hold
    return tols if method in SYMPLECTIC else tols | st.sampled_from([0.0, -0.0, 0])


valid_spacecrafts = st.one_of(
    tagged(GOOD, st.none() | st.just(Spacecraft())
           | st.builds(Spacecraft, st.floats(1e-3, 1e9), st.floats(0.0, 1e3), st.floats(0.0, 10.0))),
    # Masses at the ends of the accepted range, far beyond any spacecraft.
    tagged(WILD, st.builds(Spacecraft, st.floats(1e-100, 1e100))),
)
bad_spacecrafts = something_else | st.just(1000.0)
bad_methods = text.filter(lambda m: m not in METHODS) | st.sampled_from(
    [None, 4, b"rk4", ["rk4"], "RK4", " rk4"])
bad_workers = st.integers(max_value=0) | st.sampled_from([True, 2.0, "2", math.nan])


@st.composite
def calls(draw, many=False):
    """(kind, args, kwargs) of a propagate call, or of a propagate_many call; at most one argument
    is refused, so that each check is reached in turn."""
    names = ("method", "state", "epochs", "step", "tol", "spacecraft") + (("workers",) if many else ())
    refused = draw(st.sampled_from((None,) * len(names) + names))
    kinds = []

    def pick(name, valid, bad):
        if name == refused:
            kinds.append(BAD)
            return draw(bad)
        kind, value = draw(valid)
        kinds.append(kind)
        return value

    method = pick("method", tagged(GOOD, st.sampled_from(tuple(METHODS))), bad_methods)
    known = method if method in tuple(METHODS) else ADAPTIVE[0]  # the other arguments of an unknown method
    start, end, span = pick("epochs", valid_epochs(), bad_epochs())
    kwargs = dict(method=method, step=pick("step", valid_steps(known, span), bad_steps(known, span)),
                  tol=pick("tol", valid_tols(known), bad_tols(known)),
                  spacecraft=pick("spacecraft", valid_spacecrafts, bad_spacecrafts))
    if not many:
        state = pick("state", valid_states(known), bad_states)
        return max(kinds), (state, start, end), kwargs

    kwargs["workers"] = pick("workers", tagged(GOOD, st.none() | st.integers(1, 8)), bad_workers)
    tagged_states = draw(st.lists(valid_states(known), max_size=4))
    kinds += [kind for kind, _ in tagged_states]
    states = [state for _, state in tagged_states]
    if refused == "state":
        kinds.append(BAD)
        if draw(st.booleans()):
            states.insert(draw(st.integers(0, len(states))), draw(bad_states))
        else:
            states = draw(something_else.filter(lambda v: not isinstance(v, (list, dict)))
                          | hnp.arrays(np.float64, st.sampled_from([(6,), (2, 5), (1, 6, 1), (2, 7)])))
    elif draw(st.booleans()):
        states = np.array([np.asarray(state, dtype=np.float64) for state in states]).reshape(-1, 6)
    return max(kinds), (states, start, end), kwargs


def check_trajectory(trajectory, start, end, method):
    assert isinstance(trajectory, Trajectory)
    n = len(trajectory)
    assert n >= 1 and trajectory.method == method
    assert (trajectory.t.shape, trajectory.jd.shape, trajectory.y.shape) == ((n,), (n,), (n, 6))
    for array in (trajectory.t, trajectory.jd, trajectory.y):
        assert array.dtype == np.float64 and not array.flags.writeable
    assert np.isfinite(trajectory.y).all() and np.isfinite(trajectory.t).all()
    assert trajectory.t[0] == 0.0 and trajectory.jd[0] == float(start)
    assert (np.diff(trajectory.t) >= 0).all()
    # Symplectic epochs sum equal steps, so the last one may miss the end by a few ulp of the span.
    span = float(end) - float(start)
    assert abs(trajectory.t[-1] - span * DAY) <= 1e-12 * span * DAY
    assert abs(trajectory.jd[-1] - float(end)) <= 1e-12 * span + 2 * math.ulp(float(end))


def check_outcome(kind, call, start, end, method):
    """Runs ``call`` and checks that its outcome is one its tag allows; the trajectories, if any."""
    if kind == BAD:
        with pytest.raises(REFUSED):
            call()
        return None
    try:
        result = call()
    except (PropagationError, MemoryError) as exc:
        if kind == GOOD:
            raise
        if isinstance(exc, PropagationError):
            assert float(start) <= exc.epoch <= float(end)
        return None
    for trajectory in result if isinstance(result, list) else [result]:
        check_trajectory(trajectory, start, end, method)
    return result


@given(calls())
@example((BAD, ([7e6, 0.0, 0.0, 0.0, 7.5e3, 0.0], 0.0, 10**400), dict(method="rk45", step=60.0, tol=1e-9,
                                                                       spacecraft=None)))
@example((GOOD, ([7.4e6, 0.0, 0.0, 0.0, 7339.27, 0.0], 0.0, 1e-100), dict(method="verlet", step=1e300, tol=0.0,
                                                                          spacecraft=None)))
def test_propagate_refuses_or_returns_a_trajectory(call):
    kind, args, kwargs = call
    kwargs = dict(kwargs, impact=False)  # the bare force model: states anywhere, through the Earth
    check_outcome(kind, lambda: propagate(*args, **kwargs), args[1], args[2], kwargs["method"])


@given(calls(many=True))
def test_propagate_many_refuses_or_returns_the_serial_results(call):
    kind, args, kwargs = call
    kwargs = dict(kwargs, impact=False)
    results = check_outcome(kind, lambda: propagate_many(*args, **kwargs), args[1], args[2], kwargs["method"])
    if results is not None:
        assert len(results) == len(args[0])
        kwargs = {name: value for name, value in kwargs.items() if name != "workers"}
        for state, trajectory in zip(args[0], results):
            alone = propagate(state, *args[1:], **kwargs)
            for name in ("t", "jd", "y"):
                assert getattr(trajectory, name).tobytes() == getattr(alone, name).tobytes()


@given(mass=any_float | not_a_number | huge_int, area=any_float | st.just(0), drag=any_float | st.just(0))
def test_spacecraft_takes_finite_non_negative_numbers_only(mass, area, drag):
    def valid(value, low_open):
        number = isinstance(value, (int, float)) and not isinstance(value, bool) and abs(value) < 2**1024
        return number and (0 < value if low_open else 0 <= value) and value < math.inf

    # The force model multiplies by the mass and divides by it again: 1e-100 to 1e100 kg.
    if valid(mass, True) and 1e-100 <= mass <= 1e100 and valid(area, False) and valid(drag, False):
        spacecraft = Spacecraft(mass, area, drag)
        fields = (spacecraft.mass, spacecraft.aerodynamic_area, spacecraft.drag_coefficient)
        assert fields == (float(mass), float(area), float(drag)) and all(type(v) is float for v in fields)
    else:
        with pytest.raises(REFUSED):
            Spacecraft(mass, area, drag)


# Element conversions ----------------------------------------------------------------------


@st.composite
def element_arguments(draw):
    """Six broadcastable arrays (or scalars) of elements; None for the shape if they cannot broadcast."""
    shapes = draw(hnp.mutually_broadcastable_shapes(num_shapes=6, max_dims=2, max_side=3))
    tame = draw(st.booleans())
    ranges = [(1.0, 1e300), (0.0, 1.0 - 2**-53), (0.0, math.pi)] + [(-1e15, 1e15)] * 3
    arrays = []
    for shape, (low, high) in zip(shapes.input_shapes, ranges):
        elements = st.floats(low, high) if tame else any_float
        arrays.append(draw(hnp.arrays(np.float64, shape, elements=elements)))
    arguments = [a[()] if a.ndim == 0 and draw(st.booleans()) else a for a in arrays]
    result_shape = shapes.result_shape
    if draw(st.integers(0, 9)) == 0:
        arguments[draw(st.integers(0, 5))] = draw(not_an_element | huge_int)
        result_shape = None
    return tame, result_shape, arguments


@given(element_arguments(), st.booleans())
def test_state_from_elements_refuses_or_gives_finite_states(arguments, degrees):
    tame, result_shape, elements = arguments
    try:
        state = state_from_elements(*elements, degrees=degrees)
    except REFUSED:
        assert not (tame and result_shape is not None)
        return
    assert result_shape is not None
    assert state.shape == result_shape + (6,) and state.dtype == np.float64
    if tame:
        assert np.isfinite(state).all()


@st.composite
def state_arrays(draw):
    """Arrays of states with a last axis of 5 to 7; elliptic ones with arbitrary values mixed in."""
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=2, max_side=3))
    width = draw(st.sampled_from([6, 6, 6, 5, 7]))
    a = draw(hnp.arrays(np.float64, shape, elements=st.floats(1e3, 1e12)))
    e = draw(hnp.arrays(np.float64, shape, elements=st.floats(0.0, 0.999)))
    angles = [draw(hnp.arrays(np.float64, shape, elements=st.floats(-7.0, 7.0))) for _ in range(4)]
    angles[0] = np.abs(angles[0]) % math.pi
    states = state_from_elements(a, e, *angles)
    if width != 6:
        states = np.concatenate([states, states[..., :1]], axis=-1)[..., :width]
    mask = draw(hnp.arrays(bool, states.shape))
    states = np.where(mask, draw(hnp.arrays(np.float64, states.shape, elements=any_float)), states)
    return states


@given(state_arrays() | not_a_number | st.lists(any_float, max_size=8), st.booleans())
def test_elements_from_state_refuses_or_gives_elements_in_their_ranges(state, degrees):
    try:
        elements = elements_from_state(state, degrees=degrees)
    except REFUSED:
        return
    state = np.asarray(state)
    assert elements.shape == state.shape and elements.dtype == np.float64
    a, e, i, raan, argp, nu = np.moveaxis(elements, -1, 0)
    full_turn, half_turn = (360.0, 180.0) if degrees else (2 * math.pi, math.pi)
    assert np.isfinite(elements).all()
    assert (a > 0).all() and ((e >= 0) & (e < 1)).all() and ((i >= 0) & (i <= half_turn)).all()
    for angle in (raan, argp, nu):
        assert ((angle >= 0) & (angle < full_turn)).all()


# Sampling ---------------------------------------------------------------------------------

LEO = state_from_elements(7.0e6, 0.01, 0.9, 0.3, 1.2, 0.4)
TRAJECTORIES = [
    propagate(LEO, 2460000.5, 2460000.5 + MAX_SPAN / DAY, method="rk1012", step=60.0),
    propagate(LEO, 0.0, 0.02, method="yoshida4", step=97.0),
    propagate(LEO, 1.0, 1.0 + 1e-9, method="rk4", step=1.0),
    propagate(LEO, 5.0, 5.0, method="verlet"),
]


@st.composite
def sample_times(draw, trajectory):
    """(valid, times) for ``trajectory``; valid times lie within its span."""
    last = float(trajectory.t[-1])
    inside = st.floats(0.0, last) | st.sampled_from(trajectory.t.tolist())
    outside = st.floats(max_value=-5e-324) | st.floats(min_value=last * (1 + 1e-9) + 1e-300) | non_finite
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4))
    kind = draw(st.sampled_from(["inside", "one outside", "not numbers"]))
    if kind == "not numbers":
        return False, draw(not_a_number.filter(lambda v: not isinstance(v, (list, np.ndarray)))
                           | st.just([[0.0, 1.0], [2.0]]) | st.just(np.zeros(3, dtype=complex)) | huge_int)
    times = draw(hnp.arrays(np.float64, shape, elements=inside))
    if kind == "one outside" and times.size:
        times.flat[draw(st.integers(0, times.size - 1))] = draw(outside)
        return False, times
    form = draw(st.sampled_from(["array", "list", "scalar"]) if times.ndim == 0 else st.sampled_from(["array", "list"]))
    return True, times.tolist() if form == "list" else times[()] if form == "scalar" else times


@given(st.sampled_from(TRAJECTORIES).flatmap(lambda tr: st.tuples(st.just(tr), sample_times(tr))))
def test_sample_refuses_or_gives_finite_states_of_the_times_shape(case):
    trajectory, (valid, times) = case
    if not valid:
        with pytest.raises(REFUSED):
            trajectory.sample(times)
        return
    states = trajectory.sample(times)
    shape = np.shape(times)
    assert states.shape == shape + (6,) and states.dtype == np.float64 and np.isfinite(states).all()
    flat_times, flat_states = np.ravel(times), states.reshape(-1, 6)
    stored = np.searchsorted(trajectory.t, flat_times)
    for when, state, k in zip(flat_times, flat_states, stored):
        if k < len(trajectory) and trajectory.t[k] == when and (k + 1 == len(trajectory) or trajectory.t[k + 1] > when):
            assert (state == trajectory.y[k]).all()


# --- the bodies' force terms -------------------------------------------------------------------

from morvantic import body_forces  # noqa: E402

vectors = hnp.arrays(np.float64, hnp.array_shapes(min_dims=1, max_dims=2, max_side=4), elements=any_float)


@given(reflectivity=any_float | not_a_number | huge_int, area=any_float | not_a_number | huge_int)
def test_spacecraft_takes_a_reflectivity_from_0_to_2_and_a_finite_area(reflectivity, area):
    try:
        craft = Spacecraft(reflectivity=reflectivity, srp_area=area)
    except REFUSED:
        return
    assert 0.0 <= craft.reflectivity <= 2.0
    assert craft.srp_area is None or 0.0 <= craft.solar_pressure_area < math.inf


@given(position=vectors | not_a_number, other=vectors | not_a_number, number=any_float | not_a_number | huge_int,
       shadow=st.sampled_from(["conical", "cylindrical", None, "umbral", 2]))
def test_body_forces_refuse_or_give_arrays_of_the_broadcast_shape(position, other, number, shadow):
    calls = (lambda: body_forces.third_body_acceleration(position, other, number),
             lambda: body_forces.illuminated_fraction(position, other, shadow),
             lambda: body_forces.solar_pressure_acceleration(position, other, number, 0.01, shadow),
             lambda: body_forces.solar_pressure_acceleration(position, other, 1.0, number, shadow))
    for call in calls:
        try:
            result = call()
        except REFUSED:
            continue
        shape = np.broadcast_shapes(np.shape(position), np.shape(other))
        assert result.shape in (shape, shape[:-1])
        if result.shape == shape[:-1]:  # a fraction
            assert np.all(np.isnan(result) | ((result >= 0.0) & (result <= 1.0)))
