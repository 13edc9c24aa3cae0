"""The resumable engine under the API: the same trajectories as one call of the library with the
package's conventions applied afterwards, streamed samples, the end state alone, budgets,
interruption, and fleets that keep going."""

import math
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import morvantic
import morvantic._library as _library
from morvantic.forces import LIBRARY_MODEL
from morvantic import INTEGRATORS as METHODS, PropagationError, Trajectory, propagate, propagate_many
from morvantic.force_model import acceleration
from morvantic.morvantic_c import ffi, lib

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
MOLNIYA = morvantic.state_from_elements(26600e3, 0.74, 63.4, 40.0, 270.0, 10.0, degrees=True).tolist()
JD = 2460000.5
DAY = 86400.0


def one_call(state, start, end, method, step, tol=1e-9, mass=1000.0):
    """A trajectory from one propagate_orbit call with the package's conventions applied to its
    points afterwards: the reference the engine's chunks must reproduce bit for bit."""
    job = morvantic._arguments.job(start, end, method, step, tol, morvantic.Spacecraft(mass=mass))
    m = job.method
    problem = lib.initialize_problem(0.0, job.driver_end, state, lib.initialize_spacecraft(mass))
    solution = lib.propagate_orbit(problem, m.solver[0], m.solver_type, job.h0, job.tol)
    try:
        n = solution.n
        count = n + 1 if m.family == "runge-kutta" else max(n, 1)
        t = np.array(ffi.unpack(solution.t, count))
        jd = np.array(ffi.unpack(solution.jd, count))
        y = np.frombuffer(ffi.buffer(solution.y, 48 * count), dtype=np.float64).reshape(count, 6).copy()
    finally:
        lib.free_solver_solution(solution)
    if m.fixed_step:  # the times of the steps taken
        times = np.arange(count, dtype=np.float64) * job.h0
        if m.family == "runge-kutta":
            passed = np.flatnonzero(job.h0 / DAY + jd[1:] > job.driver_end)
            full = count if passed.size == 0 else int(passed[0]) + 2
            h, s = job.h0, times[full - 1]
            for i in range(full - 1, count - 1):
                if h / DAY + jd[i] > job.driver_end:
                    h = (job.driver_end - jd[i]) * DAY
                s = s + h
                times[i + 1] = s
        t = times
    last = count - 1  # landing on the end
    if last >= 2 and t[last - 1] >= job.span:
        last -= 1
    gap = job.span - t[last]
    if gap != 0.0 and abs(gap) <= 1e-6 * job.span:
        x, v = y[last, :3].tolist(), y[last, 3:].tolist()
        a = acceleration(y[last, :3], mass).tolist()
        half = 0.5 * gap * gap
        y[last] = [x[k] + gap * v[k] + half * a[k] for k in range(3)] + [v[k] + gap * a[k] for k in range(3)]
        t[last] = job.span
    return t[:last + 1], y[:last + 1]


CASES = [(LEO, JD, JD + 0.3, 60.0), (MOLNIYA, 0.0, 0.7, 45.0), (LEO, 8.0, 8.025408968928462, 2196.0),
         (LEO, JD, JD + 0.0123456789, 7.0)]
WITH_RECORD = tuple(name for name, m in METHODS.items() if m.solver is not None)
WITHOUT_RECORD = tuple(name for name in METHODS if name not in WITH_RECORD)  # Taylor: the engine alone


@pytest.mark.parametrize("method", WITH_RECORD)
@pytest.mark.parametrize("state, start, end, step", CASES)
def test_points_are_one_library_call_with_the_conventions_applied(method, state, start, end, step, monkeypatch):
    t, y = one_call(state, start, end, method, step)
    monkeypatch.setattr(_library, "_WORK_PER_CHUNK", 50)  # many chunks
    # The library's own force model: the published functions know no other.
    trajectory = propagate(state, start, end, method=method, step=step, forces=LIBRARY_MODEL)
    assert trajectory.t.tobytes() == t.tobytes()
    assert trajectory.y.tobytes() == y.tobytes()
    assert trajectory.jd[-1] == end and trajectory.steps == len(t) - 1


@pytest.mark.parametrize("method", WITHOUT_RECORD)
@pytest.mark.parametrize("state, start, end, step", CASES)
def test_points_without_a_record_are_the_same_in_any_chunks(method, state, start, end, step, monkeypatch):
    whole = propagate(state, start, end, method=method, step=step)
    monkeypatch.setattr(_library, "_WORK_PER_CHUNK", 50)  # a step a chunk
    pieces = propagate(state, start, end, method=method, step=step)
    assert pieces.t.tobytes() == whole.t.tobytes() and pieces.y.tobytes() == whole.y.tobytes()
    assert pieces.jd.tobytes() == whole.jd.tobytes() and pieces.steps == whole.steps == len(whole.t) - 1
    assert whole.t[-1] == (end - start) * DAY and whole.jd[-1] == end
    assert np.all(np.diff(whole.t) <= step)


@pytest.mark.parametrize("method", METHODS)
def test_streamed_samples_and_the_end_state_are_those_of_the_whole_run(method):
    step = 30.0
    whole = propagate(MOLNIYA, JD, JD + 0.5, method=method, step=step)
    every = 437.0
    sampled = propagate(MOLNIYA, JD, JD + 0.5, method=method, step=step, every=every)
    expected_t = np.append(np.arange(0.0, 0.5 * DAY, every), 0.5 * DAY)
    assert sampled.t.tolist() == expected_t.tolist()
    if METHODS[method].family == "taylor":
        # Its samples come from each step's own series, Trajectory.sample from the Hermite
        # polynomial through the points: the two agree to the integrator's accuracy.
        assert np.abs(sampled.y - whole.sample(sampled.t))[:, :3].max() < 1e-4
        assert sampled.y[-1].tobytes() == whole.y[-1].tobytes()
    else:
        assert sampled.y.tobytes() == whole.sample(sampled.t).tobytes()
    assert sampled.jd[0] == JD and sampled.jd[-1] == JD + 0.5 and sampled.steps == whole.steps
    final = propagate(MOLNIYA, JD, JD + 0.5, method=method, step=step, output="final")
    assert final.y.tobytes() == np.array([MOLNIYA, whole.y[-1]]).tobytes()
    assert final.t.tolist() == [0.0, whole.t[-1]] and final.jd.tolist() == [JD, JD + 0.5]


def test_a_cadence_longer_than_the_span_gives_start_and_end():
    trajectory = propagate(LEO, 0.0, 0.01, every=1e6)
    assert trajectory.t.tolist() == [0.0, 864.0]


@pytest.mark.parametrize("options, exception, words", [
    (dict(every=0.0), ValueError, "every must be a positive"),
    (dict(every=-1.0), ValueError, "every must be a positive"),
    (dict(every="60"), TypeError, "every"),
    (dict(every=60.0, output="final"), ValueError, "cannot be combined"),
    (dict(output="all"), ValueError, "output must be one of"),
    (dict(max_points=0), ValueError, "max_points"),
    (dict(max_points=1.5), TypeError, "max_points"),
    (dict(every=1e-3, max_points=1000), ValueError, "budget"),
])
def test_output_options_are_checked_first(options, exception, words):
    with pytest.raises(exception, match=words):
        propagate(LEO, 0.0, 1.0, **options)


def test_a_run_beyond_its_budget_stops_with_memory_error():
    with pytest.raises(MemoryError, match=r"holds \d+ points, more than its budget of 5000 points"):
        propagate(LEO, 0.0, 1e12, method="rk45", max_points=5000)
    # The same budget is no bound for the end state alone.
    assert len(propagate(LEO, 0.0, 2.0, method="rk4", step=1.0, output="final", max_points=10)) == 2


def test_a_fleet_that_keeps_going_returns_its_failures_in_place():
    fleet = [LEO, [7e6, 0.0, 0.0, 0.0, 0.0, 0.0], MOLNIYA, [7e6, 0.0, 0.0, 0.0, 1.0, 0.0]]
    for workers in (1, 3):
        results = propagate_many(fleet, JD, JD + 0.2, workers=workers, on_error="skip", impact=False)
        assert [type(r) for r in results] == [Trajectory, PropagationError, Trajectory, PropagationError]
        assert [r.index for r in results[1::2]] == [1, 3]
        assert all(JD < r.epoch < JD + 0.2 and "stopped at epoch" in str(r) for r in results[1::2])
        assert results[0].y.tobytes() == propagate(LEO, JD, JD + 0.2).y.tobytes()
    # On threads whichever failure comes first stops the batch: either may be the one raised.
    with pytest.raises(PropagationError, match=r"states\[[13]\]"):
        propagate_many(fleet, JD, JD + 0.2, workers=3, impact=False)
    with pytest.raises(ValueError, match="on_error"):
        propagate_many(fleet, JD, JD + 0.2, on_error="ignore")


def test_many_tiny_propagations_run_on_one_thread_unless_asked():
    tiny = [LEO] * 50
    assert morvantic.propagation._engine_seconds(morvantic._arguments.job(0.0, 1e-4, "rk1012", None, 1e-9, None)) \
        < morvantic.propagation._THREADS_PAY_FROM
    results = propagate_many(tiny, 0.0, 1e-4)
    assert all(r.y.tobytes() == results[0].y.tobytes() for r in results)


INTERRUPTED = textwrap.dedent("""
    import ctypes, signal, sys, threading, time
    import morvantic

    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the shell started us ignoring it

    class MallocInfo(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                    "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallocInfo

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
    call = {"propagate": lambda: morvantic.propagate(leo, 0.0, 365.0, method="rk1012", tol=1e-12),
            "many": lambda: morvantic.propagate_many([leo] * 64, 0.0, 365.0, method="rk45", workers=4),
            # a minute of short propagations, which go to the engine in blocks
            "blocks": lambda: morvantic.propagate_many([leo] * 50000, 0.0, 1.0, workers=4)}[sys.argv[1]]
    morvantic.propagate_many([leo] * 64, 0.0, 0.01, workers=4)
    before = in_use()
    for _ in range(2):
        threading.Timer(0.5, lambda: signal.raise_signal(signal.SIGINT)).start()
        sent = time.perf_counter() + 0.5
        try:
            call()
        except KeyboardInterrupt:
            print("latency", time.perf_counter() - sent)
    print("grew", in_use() - before)
""")


@pytest.mark.parametrize("call", ["propagate", "many", "blocks"])
def test_ctrl_c_interrupts_within_a_fraction_of_a_second_and_leaks_nothing(call):
    child = subprocess.run([sys.executable, "-c", INTERRUPTED, call], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    latencies = [float(line.split()[1]) for line in child.stdout.splitlines() if line.startswith("latency")]
    assert len(latencies) == 2
    assert max(latencies) < 0.2, latencies
    assert int(child.stdout.split("grew ")[1]) < 1 << 20  # a whole year's points would be far more


@pytest.mark.parametrize("many", [False, True])
def test_events_count_in_the_budget(many):
    """max_points bounds what a run holds, its events with its points, alone and in a block."""
    from morvantic import events, propagate, propagate_many, state_from_elements

    leo = state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0, degrees=True)
    with pytest.raises(MemoryError, match=r"holds \d+ points? and \d+ events, more than its budget of 1000 points"):
        if many:
            propagate_many([leo, leo], 0.0, 40.0, method="taylor", events=[events.Node()], output="final",
                           max_points=1000, workers=1)
        else:
            propagate(leo, 0.0, 40.0, method="taylor", events=[events.Node()], output="final", max_points=1000)
    kept = propagate(leo, 0.0, 10.0, method="taylor", events=[events.Node()], output="final", max_points=1000)
    assert len(kept.events) > 300


LONG_PREPARATION = textwrap.dedent("""
    import signal, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the shell started us ignoring it
    import morvantic

    leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
    threading.Timer(0.5, lambda: signal.raise_signal(signal.SIGINT)).start()
    sent = time.perf_counter() + 0.5
    try:  # 400 years from 1800: the impact's pole of date at 146,000 days, and eclipses' Sun
        morvantic.propagate(leo, (2378498.0, 0.0), duration=146000 * 86400.0, output="final",
                            events=[morvantic.events.Eclipse()])
    except KeyboardInterrupt:
        print("latency", time.perf_counter() - sent)
""")


def test_ctrl_c_is_seen_while_a_long_run_prepares_its_tables():
    child = subprocess.run([sys.executable, "-c", LONG_PREPARATION], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stdout + child.stderr
    latency = float(child.stdout.split("latency")[1])
    print(f"Ctrl-C seen after {latency:.3f} s")
    assert latency < 1.0  # the tables of 146,000 days once took 7 to 8.5 s in one uninterruptible call
