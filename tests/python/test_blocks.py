"""propagate_many's threads take short propagations to the engine a block at a time
(morvantic._blocks, engine/fleet.cpp): the results, errors and budgets of one propagation at a
time bit for bit, and trajectories that are their own read-only points (Ctrl-C in blocks:
tests/python/test_engine.py)."""

import pickle

import pytest

import morvantic._blocks as _blocks
from morvantic import INTEGRATORS as METHODS, Epoch, propagate_many, state_from_elements

STATES = state_from_elements([6.778e6, 7.0e6, 2.66e7, 4.2164e7, 7.2e6], [0.0005, 0.01, 0.74, 0.0, 0.1], 51.6,
                             [0.0, 40.0, 80.0, 120.0, 160.0], 30.0, [0.0, 90.0, 180.0, 270.0, 45.0],
                             degrees=True).tolist()
STATES[1:1] = [[7e6, 0.0, 0.0, 0.0, 0.0, 0.0]]  # falls through the centre: no further progress
STATES[4:4] = [[7e6, 0.0, 0.0, 0.0, 1.0, 0.0]]


@pytest.fixture
def blocks_run(monkeypatch):
    """The sizes of the blocks the threads hand to the engine; ``blocks_run.refused = True``
    makes every block one that cannot be allocated, so the threads go one state at a time."""
    class Calls(list):
        refused = False

    calls = Calls()
    real = _blocks.pooled

    def counted(tasks, *rest):
        if calls.refused:
            return ((k, None) for k in range(len(tasks)))
        calls.extend(len(states) for _, states, _, _ in tasks)
        return real(tasks, *rest)

    monkeypatch.setattr(_blocks, "pooled", counted)
    return calls


def same(a, b):
    if isinstance(b, BaseException):
        return type(a) is type(b) and (str(a), a.index, getattr(a, "epoch", None)) == \
            (str(b), b.index, getattr(b, "epoch", None))
    return (a.t.tobytes(), a.jd.tobytes(), a.y.tobytes(), a.steps, a.step, a.method, a.mass) == \
        (b.t.tobytes(), b.jd.tobytes(), b.y.tobytes(), b.steps, b.step, b.method, b.mass) and a.epoch == b.epoch


@pytest.mark.parametrize("span", [43200.0, -43200.0])  # forward and back in time
@pytest.mark.parametrize("method", list(METHODS))
@pytest.mark.parametrize("start, kept", [
    (2460000.5, {}),
    (Epoch("2016-12-31T18:00:00"), {"every": 600.0}),  # a UTC start, its span across a leap second
    (2451545.0, {"output": "final"}),
    (2460000.5, {"max_points": 200}),  # the budget stops the long runs, on both paths
    (2460000.5, {"impact": False}),  # the falls go on to the centre and fail, on both paths
])
def test_blocks_give_what_one_propagation_at_a_time_gives(method, start, kept, span, blocks_run):
    options = dict(method=method, step=30.0 if METHODS[method].fixed_step else None, on_error="skip", **kept)
    if method == "verlet":
        options["step"] = 5.0
    blocks_run.refused = True
    one_at_a_time = propagate_many(STATES, start, duration=span, workers=3, **options)
    blocks_run.refused = False
    in_blocks = propagate_many(STATES, start, duration=span, workers=3, **options)
    assert sum(blocks_run) == len(STATES)
    assert all(same(a, b) for a, b in zip(propagate_many(STATES, start, duration=span, workers=1, **options),
                                          one_at_a_time))  # one thread calls the engine in blocks too
    assert all(same(a, b) for a, b in zip(in_blocks, one_at_a_time))
    if "max_points" in kept and method != "taylor":  # its few long steps stay within the budget
        assert any(isinstance(r, MemoryError) for r in in_blocks)


def test_a_trajectory_of_a_block_is_its_own_read_only_points(blocks_run):
    trajectories = propagate_many(STATES[:1] * 40, 2460000.5, duration=86400.0, workers=4)
    assert blocks_run
    one = trajectories[7]
    for array in (one.t, one.jd, one.y):
        with pytest.raises(ValueError):
            array.flags.writeable = True
    copy = pickle.loads(pickle.dumps(one))
    assert copy.y.tobytes() == one.y.tobytes() and copy.jd.tobytes() == one.jd.tobytes()
    assert len(pickle.dumps(one)) < 1.1 * (one.y.nbytes + one.t.nbytes + one.jd.nbytes) + 2000  # not its block's


def test_short_propagations_alone_go_in_blocks(blocks_run):
    propagate_many(STATES[:1] * 4, 2460000.5, duration=120 * 86400.0, method="yoshida8", step=60.0, workers=2)
    assert blocks_run == []  # some 0.1 s each: the lock's share is small, and a block would hold more
    propagate_many(STATES[:1] * 4, 2460000.5, duration=86400.0, workers=1)
    assert blocks_run == [4]
