"""Results that survive processes: trajectories and PropagationError pickle and copy, and come
back intact through real multiprocessing and concurrent.futures process pools."""

import concurrent.futures
import copy
import functools
import multiprocessing
import pickle

import numpy as np
import pytest

from morvantic import PropagationError, Trajectory, propagate, propagate_many

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
FALLING = [7e6, 0.0, 0.0, 0.0, 0.0, 1e-3]  # falls through the centre before the end
TIMEOUT = 120  # s: a pool that cannot unpickle a result hangs; the test fails instead


@pytest.fixture(scope="module")
def leo():
    return propagate(LEO, 2460000.5, 2460000.6, method="rk45")


def assert_same(copied, original, frozen=("t", "jd", "y")):
    """``copied`` holds what ``original`` holds, read-only; the arrays named in ``frozen`` cannot
    even be made writable again (those of the library's results are over immutable bytes)."""
    assert type(copied) is type(original) and repr(copied) == repr(original)
    for name in ("t", "jd", "y"):
        array = getattr(copied, name)
        assert array.tobytes() == getattr(original, name).tobytes() and array.dtype == np.float64
        assert array.shape == getattr(original, name).shape
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0] = 1.0
        if name in frozen:
            with pytest.raises(ValueError):
                array.flags.writeable = True
    for name in ("method", "steps", "step", "mass"):
        assert getattr(copied, name) == getattr(original, name)
    assert copied.sample([0.0, 100.0]).tobytes() == original.sample([0.0, 100.0]).tobytes()
    with pytest.raises(AttributeError, match="immutable"):
        copied.steps = 0


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_trajectory_pickles_with_every_protocol(leo, protocol):
    assert_same(pickle.loads(pickle.dumps(leo, protocol=protocol)), leo)


def test_a_trajectory_pickles_its_buffers_out_of_band(leo):
    buffers = []
    data = pickle.dumps(leo, protocol=5, buffer_callback=buffers.append)
    assert buffers and len(data) < 1000  # the arrays travel beside the pickle, as Dask sends them
    assert_same(pickle.loads(data, buffers=buffers), leo)


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy])
def test_a_trajectory_copies(leo, how):
    copied = how(leo)
    if how is copy.copy:  # the same arrays, shared: as read-only as the original's
        assert_same(copied, leo, frozen=("t", "y"))
        assert copied.y is leo.y
    else:
        assert_same(copied, leo)
        assert not np.shares_memory(copied.y, leo.y)


class Subclass(Trajectory):
    __slots__ = ()


def test_a_subclass_copies_as_itself(leo):
    mine = Subclass(leo.t, leo.jd, leo.y, leo.method, leo.steps, leo.step, leo.mass)
    assert_same(copy.deepcopy(mine), mine)


def test_propagation_error_pickles_and_copies_with_its_fields():
    error = PropagationError("states[3]: 'rk45' propagation stopped at epoch 1.5 days", 1.5, 3)
    error.add_note("a note")
    for copied in [pickle.loads(pickle.dumps(error, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)] + [
            copy.copy(error), copy.deepcopy(error)]:
        assert type(copied) is PropagationError and str(copied) == str(error)
        assert (copied.epoch, copied.index, copied.args, copied.__notes__) == (1.5, 3, error.args, ["a note"])
    single = pickle.loads(pickle.dumps(PropagationError("stopped", 2.0)))
    assert (single.epoch, single.index) == (2.0, None)


def contexts():
    for method in multiprocessing.get_all_start_methods():
        yield pytest.param(multiprocessing.get_context(method), id=method)


# partial objects of the package's own functions: a child started by spawn or forkserver can
# import them, where it could not import a function of this test module
propagate_day = functools.partial(propagate, start=2460000.5, end=2460000.6, method="rk45", impact=False)
propagate_pair = functools.partial(propagate_many, start=2460000.5, end=2460000.6, method="rk45", workers=1,
                                   impact=False)


@pytest.mark.parametrize("context", contexts())
def test_multiprocessing_pool_returns_trajectories_and_raises_propagation_error(context, leo):
    with context.Pool(2) as pool:
        (result,) = pool.map_async(propagate_day, [LEO]).get(TIMEOUT)
        assert_same(result, leo)
        with pytest.raises(PropagationError) as raised:
            pool.map_async(propagate_day, [LEO, FALLING]).get(TIMEOUT)
        assert raised.value.index is None and 2460000.5 < raised.value.epoch < 2460000.6
        with pytest.raises(PropagationError, match=r"^states\[1\]: 'rk45' propagation stopped") as raised:
            pool.map_async(propagate_pair, [[LEO, FALLING]]).get(TIMEOUT)
        assert raised.value.index == 1 and 2460000.5 < raised.value.epoch < 2460000.6


@pytest.mark.parametrize("context", contexts())
def test_process_pool_executor_returns_trajectories_and_raises_propagation_error(context, leo):
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        assert_same(pool.submit(propagate_day, LEO).result(TIMEOUT), leo)
        results = list(pool.map(propagate_day, [LEO, LEO], timeout=TIMEOUT))
        for result in results:
            assert_same(result, leo)
        with pytest.raises(PropagationError, match=r"^states\[1\]: ") as raised:
            pool.submit(propagate_pair, [LEO, FALLING]).result(TIMEOUT)
        assert raised.value.index == 1 and 2460000.5 < raised.value.epoch < 2460000.6
        expected = propagate_many([LEO, FALLING][:1], 2460000.5, 2460000.6, method="rk45")
        assert_same(pool.submit(propagate_pair, [LEO]).result(TIMEOUT)[0], expected[0])
