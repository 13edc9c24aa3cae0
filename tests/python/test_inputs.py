"""The inputs people pass: array-likes taken through numpy, str and integer subclasses taken,
bools and masked entries refused alike everywhere; a batch's errors name the state and, when
memory runs out, the size, with one message whether it runs on one thread or several."""

import numpy as np
import pytest

import morvantic._blocks as _blocks
import morvantic._library as _library
from morvantic import PropagationError, propagate, propagate_many

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
FLEET = [[6778137.0 + 1000.0 * k, 0.0, 0.0, 0.0, 7668.56, 10.0 * k] for k in range(5)]


def same_results(results, expected):
    assert len(results) == len(expected)
    for trajectory, other in zip(results, expected):
        assert trajectory.y.tobytes() == other.y.tobytes() and trajectory.t.tobytes() == other.t.tobytes()


@pytest.fixture(scope="module")
def expected():
    return propagate_many(np.array(FLEET), 0.0, 0.02)


def test_a_data_frame_is_its_rows_not_its_column_names(expected):
    pandas = pytest.importorskip("pandas")
    frame = pandas.DataFrame(FLEET, columns=["x", "y", "z", "vx", "vy", "vz"])
    same_results(propagate_many(frame, 0.0, 0.02), expected)
    same_results(propagate_many(frame.to_numpy().T.copy().T, 0.0, 0.02), expected)  # a Fortran-ordered array
    (single,) = propagate_many(frame.iloc[[0]], 0.0, 0.02)
    assert single.y.tobytes() == propagate(frame.iloc[0], 0.0, 0.02).y.tobytes()  # a Series is a state
    with pytest.raises(TypeError, match="states must hold real numbers, got an array of dtype object"):
        propagate_many(frame.assign(id=[f"sat{k}" for k in range(len(frame))]), 0.0, 0.02)


def test_a_memoryview_and_other_buffers_are_arrays(expected):
    array = np.array(FLEET)
    same_results(propagate_many(memoryview(array), 0.0, 0.02), expected)
    same_results(propagate_many((row for row in FLEET), 0.0, 0.02), expected)  # an iterator, state by state
    same_results(propagate_many([memoryview(np.array(row)) for row in FLEET], 0.0, 0.02), expected)
    assert propagate(memoryview(np.array(LEO)), 0.0, 0.02).y.tobytes() == propagate(LEO, 0.0, 0.02).y.tobytes()


@pytest.mark.parametrize("states", [set(), {1: LEO}, frozenset()])
def test_unordered_collections_are_refused(states):
    with pytest.raises(TypeError, match="ordered sequence of states"):
        propagate_many(states, 0.0, 0.02)


def test_a_str_subclass_names_a_method():
    class Name(str):
        pass

    reference = propagate(LEO, 0.0, 0.02, method="rk4")
    for method in (np.str_("rk4"), Name("rk4")):
        trajectory = propagate(LEO, 0.0, 0.02, method=method)
        assert type(trajectory.method) is str and trajectory.y.tobytes() == reference.y.tobytes()
        (batch,) = propagate_many([LEO], 0.0, 0.02, method=method)
        assert type(batch.method) is str
    with pytest.raises(TypeError, match="method must be a string, got bytes"):
        propagate(LEO, 0.0, 0.02, method=b"rk4")


@pytest.mark.parametrize("workers", [np.int64(2), np.int32(1), np.uint8(3)])
def test_numpy_integers_are_worker_counts(workers, expected):
    same_results(propagate_many(FLEET, 0.0, 0.02, workers=workers), expected)


@pytest.mark.parametrize("workers", [True, np.True_, 2.0, np.float64(2.0), "2"])
def test_bools_and_other_numbers_are_no_worker_counts(workers):
    with pytest.raises(TypeError, match="workers must be an int or None"):
        propagate_many(FLEET, 0.0, 0.02, workers=workers)


def test_masked_entries_are_refused_and_an_unmasked_array_is_data(expected):
    mask = np.zeros((len(FLEET), 6), dtype=bool)
    mask[3, 5] = True
    with pytest.raises(ValueError, match="states has masked entries"):
        propagate_many(np.ma.masked_array(FLEET, mask=mask), 0.0, 0.02)
    with pytest.raises(ValueError, match=r"states\[3\]: state has masked entries"):
        propagate_many([row for row in np.ma.masked_array(FLEET, mask=mask)], 0.0, 0.02)
    with pytest.raises(ValueError, match="state has masked entries"):
        propagate(np.ma.masked_array(LEO, mask=[0, 0, 0, 0, 0, 1]), 0.0, 0.02)
    with pytest.raises(ValueError, match="state has masked entries"):
        propagate(LEO[:5] + [np.ma.masked], 0.0, 0.02)
    same_results(propagate_many(np.ma.masked_array(FLEET, mask=False), 0.0, 0.02), expected)
    trajectory = propagate(LEO, 0.0, 0.02)
    with pytest.raises(ValueError, match="times has masked entries"):
        trajectory.sample(np.ma.masked_array([0.0, 10.0], mask=[0, 1]))


@pytest.mark.parametrize("state", [LEO[:5] + [True], LEO[:5] + [np.True_], [True] * 6, np.ones(6, dtype=bool),
                                   (7e6, 0.0, 0.0, 0.0, 7.5e3, False),
                                   [np.array(LEO[:3]), np.array([True, False, False])]])
def test_bools_are_refused_wherever_they_stand(state):
    with pytest.raises(TypeError, match="state must hold real numbers"):
        propagate(state, 0.0, 0.02)
    with pytest.raises(TypeError, match=r"states\[1\]: state must hold real numbers"):
        propagate_many([LEO, state], 0.0, 0.02)
    if isinstance(state, list):
        with pytest.raises(TypeError, match="must hold real numbers"):
            propagate_many([LEO, list(state)], 0.0, 0.02)


def test_bools_among_times_are_refused():
    trajectory = propagate(LEO, 0.0, 0.02)
    with pytest.raises(TypeError, match="times must hold real numbers"):
        trajectory.sample([0.0, True])


MARKED = [6800e3, 0.0, 0.0, 0.0, 7650.0, 0.0]  # the state whose propagation the tests make fail
FALLING = [7e6, 0.0, 0.0, 0.0, 0.0, 1e-3]


@pytest.fixture
def out_of_memory_at_the_marked_state(monkeypatch, request):
    real = _library.integrate

    def integrate(job, state, *rest, **options):
        if list(state) == MARKED:
            if request.param == "bare":
                raise MemoryError()  # as the interpreter raises it: no message
            np.empty((2 ** 50, 6))  # numpy's own: _ArrayMemoryError, with other arguments
        return real(job, state, *rest, **options)

    monkeypatch.setattr(_library, "integrate", integrate)
    monkeypatch.setattr(_blocks, "pooled", no_room_for_a_block)
    return request.param


def no_room_for_a_block(tasks, *args, **options):
    """Blocks of propagations that cannot be allocated: the batch goes one state at a time."""
    return ((k, None) for k in range(len(tasks)))


@pytest.mark.parametrize("out_of_memory_at_the_marked_state", ["bare", "numpy"], indirect=True)
def test_a_batch_out_of_memory_names_the_state_and_the_size(out_of_memory_at_the_marked_state):
    states = FLEET[:3] + [MARKED] + FLEET[3:]
    messages = set()
    for workers in (1, 3):
        with pytest.raises(MemoryError) as raised:
            propagate_many(states, 0.0, 0.1, method="rk4", step=60.0, workers=workers)
        assert type(raised.value) is MemoryError and raised.value.index == 3
        messages.add(str(raised.value))
    (message,) = messages  # one message on both paths
    expected = ("states[3]: out of memory in a 'rk4' propagation of 144 steps over 8640 s, 145 points "
                "(9.28e+03 bytes) with every point kept")
    if out_of_memory_at_the_marked_state == "bare":
        assert message == expected
    else:
        assert message.startswith(expected + ": Unable to allocate")


def test_an_adaptive_batch_out_of_memory_says_its_span(monkeypatch):
    monkeypatch.setattr(_library, "integrate", lambda *args, **options: (_ for _ in ()).throw(MemoryError()))
    monkeypatch.setattr(_blocks, "pooled", no_room_for_a_block)
    with pytest.raises(MemoryError, match=r"^states\[0\]: out of memory in an adaptive 'rk1012' propagation over "
                                          r"8640 s$"):
        propagate_many([LEO, LEO], 0.0, 0.1, workers=2)


def test_a_failed_propagation_has_one_message_on_both_paths():
    states = FLEET[:2] + [FALLING] + FLEET[2:]
    errors = []
    for workers in (1, 4):
        with pytest.raises(PropagationError) as raised:
            propagate_many(states, 0.0, 1.0, workers=workers, impact=False)
        errors.append(raised.value)
    assert str(errors[0]) == str(errors[1]) and str(errors[0]).startswith("states[2]: 'rk1012' propagation stopped")
    assert errors[0].index == errors[1].index == 2 and errors[0].epoch == errors[1].epoch
