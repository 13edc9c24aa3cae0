"""A batch with one start epoch per state (a catalogue), and an end or duration per state."""

import numpy as np
import pytest

from morvantic import Epoch, PropagationError, propagate, propagate_many, state_from_elements

STATES = state_from_elements(np.linspace(6.8e6, 7.2e6, 5), 0.001, 53.0, 10.0, 20.0, np.linspace(0, 300, 5),
                             degrees=True)
STARTS = ["2024-03-01T00:00:00", "2024-03-01T06:30:00", "2024-02-28T23:59:59.5", "2024-03-01T00:00:00",
          "2024-03-02T12:00:00"]


def assert_same(trajectory, expected):
    assert trajectory.epoch == expected.epoch and trajectory.epoch.scale == expected.epoch.scale
    for name in ("t", "jd", "y"):
        assert getattr(trajectory, name).tobytes() == getattr(expected, name).tobytes(), name


# Each way of giving the epochs: (start, end, duration) for the batch, and for state k alone.
CASES = {
    "starts, common end": (STARTS, "2024-03-03T00:00:00", None,
                           lambda k: (STARTS[k], "2024-03-03T00:00:00", None)),
    "starts, common duration": (STARTS, None, 7200.0, lambda k: (STARTS[k], None, 7200.0)),
    "starts and durations": (STARTS, None, [600.0 * (k + 1) for k in range(5)],
                             lambda k: (STARTS[k], None, 600.0 * (k + 1))),
    "common start, ends": ("2024-03-01T00:00:00", [f"2024-03-01T0{k + 1}:00:00" for k in range(5)], None,
                           lambda k: ("2024-03-01T00:00:00", f"2024-03-01T0{k + 1}:00:00", None)),
    "an Epoch array": (Epoch(STARTS), None, 3600.0, lambda k: (STARTS[k], None, 3600.0)),
    "Julian dates in an array": (np.array([2460370.5, 2460371.25, 2460369.0, 2460370.5, 2460372.0]), None,
                                 5000.0, lambda k: ([2460370.5, 2460371.25, 2460369.0, 2460370.5, 2460372.0][k],
                                                    None, 5000.0)),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
@pytest.mark.parametrize("options", [dict(method="rk1012"), dict(method="taylor", every=600.0),
                                     dict(method="yoshida8", step=60.0, workers=3)], ids=["rk1012", "taylor", "yoshida8"])
def test_each_state_from_its_own_epoch_is_serial_propagate_bit_for_bit(case, options):
    start, end, duration, alone = CASES[case]
    results = propagate_many(STATES, start, end, duration=duration, **options)
    serial = dict(options)
    serial.pop("workers", None)
    for k, trajectory in enumerate(results):
        first, last, span = alone(k)
        assert_same(trajectory, propagate(STATES[k], first, last, duration=span, **serial))


def test_errors_name_the_state_and_its_epochs():
    with pytest.raises(ValueError, match="one for each of the 5 states; got 2"):
        propagate_many(STATES, STARTS[:2], duration=60.0)
    with pytest.raises(TypeError, match="duration must be seconds"):
        propagate_many(STATES, STARTS, duration="an hour")
    # A (jd1, jd2) pair is still one epoch, even for two states.
    pair = propagate_many(STATES[:2], (2460370.0, 0.5), duration=60.0)
    assert [float(t.jd[0]) for t in pair] == [2460370.5, 2460370.5]


def test_a_failure_names_its_state_and_the_others_keep_their_epochs():
    doomed = np.vstack([STATES[:2], [[5e-324, 0.0, 0.0, 0.0, 0.0, 0.0]]])
    results = propagate_many(doomed, STARTS[:3], duration=60.0, on_error="skip", impact=False)
    assert isinstance(results[2], PropagationError) and results[2].index == 2
    assert [r.epoch.iso(1) for r in results[:2]] == ["2024-03-01T00:00:00.0", "2024-03-01T06:30:00.0"]


def test_an_astropy_time_array_is_an_epoch_per_state():
    time = pytest.importorskip("astropy.time")
    starts = time.Time(STARTS, scale="utc")
    for k, trajectory in enumerate(propagate_many(STATES, starts, duration=600.0)):
        assert_same(trajectory, propagate(STATES[k], starts[k], duration=600.0))
