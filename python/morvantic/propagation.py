"""Propagation of states through the compiled engine, one at a time or on all cores.

Each propagation opens a run of the engine and advances it in chunks of a few milliseconds of
work (``morvantic._library``), so Ctrl-C interrupts it within a chunk and a memory budget
bounds it; every argument is checked before the first chunk (``morvantic._arguments``).

>>> from morvantic import propagate
>>> leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
>>> trajectory = propagate(leo, 0.0, 0.5, method="yoshida8", step=600.0)
>>> len(trajectory), trajectory.step, float(trajectory.t[-1]), float(trajectory.jd[-1])
(73, 600.0, 43200.0, 0.5)
>>> len(propagate(leo, 0.0, 0.5, every=3600.0)), len(propagate(leo, 0.0, 0.5, output="final"))
(13, 2)
"""

import concurrent.futures
import threading

import numpy as np

from . import _arguments, _blocks, _library, _per_state
from . import covariance as _covariance, _variational
from . import propagator as _propagator
from ._checks import whole_number
from ._host import cores
from .errors import PropagationError
from .gp import dispatch as _gp
from .methods import METHODS
from .spacecraft import Spacecraft
from .trajectory import Trajectory

__all__ = ["METHODS", "PropagationError", "Spacecraft", "propagate", "propagate_many"]

# Below this much engine work per propagation (seconds, estimated), threads cost more in
# contention for the interpreter lock than they save: the batch runs on one thread.
_THREADS_PAY_FROM = 2e-4
_SECONDS_PER_EVALUATION = 5e-8
_ONE_THREAD_BLOCK_SECONDS = 0.1  # of estimated engine work
# The calling thread's share of a propagation in a block (its trajectory), counted generously.
_CALLER_SECONDS = 2e-5


def _progress_bar(total, unit):
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError("progress=True needs the optional dependency tqdm (pip install tqdm)") from None
    return tqdm(total=total, unit=unit)


def propagate(state, start, end=None, *, duration=None, method="rk1012", step=None, tol=None, spacecraft=None,
              every=None, output="points", max_points=None, progress=False, events=None, impact=True, forces=None,
              stm=False, stm_parameters=(), covariance=None, covariance_frame="GCRF"):
    """Propagate ``state`` from epoch ``start`` to epoch ``end`` under the force model ``forces``.

    ``state`` is six numbers (x, y, z in m, vx, vy, vz in m/s), Earth-centred with z along the
    polar axis, taken as GCRF (``morvantic.frames``). ``start`` and ``end`` are epochs: a number
    is a Julian date in TT (or any day count), and anything ``morvantic.Epoch`` takes is taken
    (an ISO 8601 string in UTC, a datetime, numpy.datetime64, astropy Time, (jd1, jd2) or an
    Epoch). ``duration=`` seconds may stand in place of ``end``. The span is counted exactly in
    seconds of the start's scale (TAI's for UTC, so a leap second within it counts).
    ``method`` is a name of ``METHODS``, the method registry (``morvantic.methods``: its family,
    step kind, order and default step). ``step`` is the fixed step, or the first step of an
    adaptive method, in seconds (default: the method's ``default_step``): a Runge-Kutta first step
    is clamped to the span, and a symplectic method uses the largest step not above ``step``
    that divides the span into whole steps (``Trajectory.step``). ``tol`` is the Runge-Kutta
    error tolerance (unused by the symplectic methods; default: the method's ``default_tol``,
    1e-9 for Runge-Kutta, 1e-14 for "taylor"); for "taylor" it is the relative error
    each step may make, at least 2**-53 (absolute, in Earth radii, inside the Earth), and
    ``step`` is its largest step, at least span / 1e9.

    What the trajectory holds: by default the integrator's points; with ``every`` (seconds) the
    states every ``every`` seconds from the start and at the end, taken from each step's dense
    output as the run goes, so that memory grows with the samples and not with the steps; with
    ``output="final"`` the start and the end alone, in constant memory. ``max_points`` bounds
    the points held (default: what half the memory available now can hold); a run that needs
    more stops with ``MemoryError``. ``progress=True`` shows a bar over the span (needs tqdm).

    The trajectory's first point is ``start`` and its last is ``end`` (``t[-1]`` is the span, the
    last state moved onto it from the time the library's steps add up to, a gap of one rounding
    per step); a zero-length span gives the initial state alone. Invalid arguments raise
    TypeError or ValueError before any computation; a propagation that cannot reach ``end``
    raises ``PropagationError``. Ctrl-C raises KeyboardInterrupt within a few milliseconds.
    Calls that repeat their options (and epochs) reuse what the first one checked and prepared;
    ``morvantic.Propagator`` holds them for calls of its own.

    ``state`` may be a GP element set (``morvantic.gp.read``): ``method="sgp4"`` then runs SGP4
    (``morvantic.gp.propagation``: states every ``every`` seconds, default 60), and any other
    method starts from its SGP4 state at ``start``.

    ``events`` (``morvantic.events``: altitude, node, apsis, eclipse, station pass, custom) are
    located as the run goes, into ``trajectory.events``; a terminal one ends the trajectory on
    its state. With ``impact=True`` (the default) a propagation that reaches the Earth's surface
    (the WGS84 ellipsoid) stops there with ``trajectory.stopped_by == "impact"``, and a start below
    the surface is a ValueError; ``impact=False`` propagates through the Earth as the bare force
    model does.

    ``forces`` is the force model (``morvantic.forces``): a ``ForceModel``, a list of terms such
    as ``[PointMass(), J2(), J3()]``, or text such as ``"point_mass,j2,j3"``. The default is the
    point mass and J2 about the Earth's axis of date (the ITRF's z axis, polar motion included);
    ``[PointMass(), J2(pole="z")]`` is the library's own model, J2 about the z axis of GCRF, and
    what a run without real dates (a day count outside 1800 to 2200) uses.

    ``stm=True`` integrates the state-transition matrix with the state (``morvantic._variational``):
    ``trajectory.stm`` (n, 6, 6), and with ``stm_parameters=("drag_coefficient", "reflectivity")``
    (either or both, of the terms that use them) ``trajectory.stm_parameters`` (n, 6, p). The states
    are those of the run without it, bit for bit. Every integrator takes it (a symplectic method's
    Phi is the tangent map of its drifts and kicks); SGP4 refuses it (ValueError).

    ``covariance=P0``, the start's 6x6 covariance (m^2, m^2/s, m^2/s^2) in ``covariance_frame``
    ("GCRF", or "RTN": the orbit's own radial, along-track and cross-track axes; any frame of
    ``morvantic.frames``), gives ``trajectory.covariance`` (n, 6, 6) = Phi P0 Phi^T in GCRF at
    every point, from ``stm=True`` underneath (``morvantic.covariance``: its checks and frames).
    """
    _covariance.unused_frame(covariance, covariance_frame)
    if covariance is not None:
        _covariance.require_method(method)
        if _gp.wanted(state, method):  # a GP entry: its SGP4 state at the start
            state = _gp.as_states(state, start)
        initial = _covariance_at_start(covariance, covariance_frame, state, start, method)
        trajectory = propagate(state, start, end, duration=duration, method=method, step=step, tol=tol,
                               spacecraft=spacecraft, every=every, output=output, max_points=max_points,
                               progress=progress, events=events, impact=impact, forces=forces, stm=True,
                               stm_parameters=stm_parameters)
        return _covariance.attached(trajectory, initial)
    if _gp.wanted(state, method):
        return _gp.propagate(state, start, end, duration=duration, method=method, step=step, tol=tol,
                             spacecraft=spacecraft, every=every, output=output, max_points=max_points,
                             progress=progress, events=events, impact=impact, forces=forces,
                             **_variational.passed_on(stm, stm_parameters, method))
    if not progress and stm is False and stm_parameters == () and (
            events is None or (isinstance(events, (list, tuple)) and not events)):
        # The options of this call checked and prepared once for all the calls that repeat them.
        propagator = _propagator.kept(method, step, tol, spacecraft, every, output, max_points, impact, forces)
        if propagator is not None:
            return propagator(state, start, end, duration=duration)
    job = _arguments.job(start, end, method, step, tol, spacecraft, duration, forces)
    values = _arguments.state(state)
    out = _arguments.output(job, every, output, max_points)
    out.events = _events(events, impact, job, [values])
    variational = _variational.request(stm, stm_parameters, job, out.events)
    bar = None
    if progress and job.h0:
        bar = _progress_bar(round(job.span, 3), "s")
        out.progress = lambda seconds: bar.update(round(seconds, 3) - bar.n)
    try:
        log = _variational.log_for(variational, job, out)
        trajectory = job.dated(_library.trajectory(job, _library.integrate(job, values, out, log), out))
        if variational is not None:
            trajectory = _variational.with_matrices(trajectory, variational, job, log)
        if bar is not None:
            bar.update(bar.total - bar.n)
        return trajectory
    finally:
        if bar is not None:
            bar.close()


def propagate_many(states, start, end=None, *, duration=None, workers=None, progress=False, method="rk1012",
                   step=None, tol=None, spacecraft=None, every=None, output="points", max_points=None,
                   on_error="raise", events=None, impact=True, forces=None, stm=False, stm_parameters=(),
                   covariance=None, covariance_frame="GCRF"):
    """Propagate each of ``states`` (an (n, 6) array-like or a sequence of states) on a thread pool.

    The epochs and options are those of ``propagate`` and apply to every state (``max_points``
    to each propagation; ``start``, ``end`` and ``duration`` may each be instead a list, array
    or array ``Epoch`` of one per state, such as a catalogue's epochs with a common end; by default the memory available is shared among the threads). The engine
    releases the interpreter lock, so ``workers`` threads (default: every core this process
    may use) propagate side by side; propagations too short to gain from threads run on one.
    ``progress=True`` shows a progress bar over the satellites (needs tqdm); a callable is called
    instead with the number of propagations finished since its last call. Every state is
    checked before any work starts; the results are in input order and equal, bit for bit, to
    ``propagate`` calls made one after another.

    ``on_error="raise"`` (the default): a failed propagation raises its error, naming the state's
    index (and holding it in ``index``), once the propagations already running have stopped.
    ``on_error="skip"``: every state that can be propagated is, and a failed one's place in the
    result holds its ``PropagationError`` (or ``MemoryError``), with ``index``, ``epoch`` (the last
    epoch reached, for a PropagationError) and the reason as its message. Ctrl-C stops the
    whole batch within a few milliseconds. ``stm=`` and ``stm_parameters=`` are ``propagate``'s.
    ``covariance`` is ``propagate``'s too, one 6x6 for every state or one a state ((n, 6, 6)),
    in ``covariance_frame`` (RTN: each state's own axes).
    """
    _covariance.unused_frame(covariance, covariance_frame)
    if covariance is not None:
        _covariance.require_method(method)
        rows = _arguments.states(_gp.as_states(states, start) if _gp.wanted(states, method) else states)
        given = _covariance.per_state(covariance, len(rows))
        initial = [_covariance_at_start(value, covariance_frame, row, _covariance.nth(start, k, len(rows)), method,
                                        _covariance.name_of(covariance, k)) for k, (value, row) in enumerate(zip(given, rows))]
        results = propagate_many(rows, start, end, duration=duration, workers=workers, progress=progress,
                                 method=method, step=step, tol=tol, spacecraft=spacecraft, every=every, output=output,
                                 max_points=max_points, on_error=on_error, events=events, impact=impact,
                                 forces=forces, stm=True, stm_parameters=stm_parameters)
        return [result if isinstance(result, BaseException) else _covariance.attached(result, p0)
                for result, p0 in zip(results, initial)]
    if _gp.wanted(states, method):
        return _gp.propagate_many(states, start, end, duration=duration, workers=workers, progress=progress,
                                  method=method, step=step, tol=tol, spacecraft=spacecraft, every=every,
                                  output=output, max_points=max_points, on_error=on_error, events=events,
                                  impact=impact, forces=forces, **_variational.passed_on(stm, stm_parameters, method))
    rows = _arguments.states_table(states)  # (n, 6): a propagation alone takes its row as a list
    per_state, job = _per_state.jobs(len(rows), start, end, duration, method, step, tol, spacecraft, forces)
    if workers is not None:
        try:
            workers = whole_number("workers", workers)  # numpy integers too
        except TypeError:
            raise TypeError(f"workers must be an int or None, got {type(workers).__name__}") from None
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
    if on_error not in ("raise", "skip"):
        raise ValueError(f"on_error must be 'raise' or 'skip', got {on_error!r}")
    # The states of each distinct job, in input order: one group, all of them, where all share one.
    if per_state:
        groups = {}
        for index, each in enumerate(per_state):
            groups.setdefault(id(each), (each, []))[1].append(index)
        groups = list(groups.values())
    else:
        groups = [(job, list(range(len(rows))))] if len(rows) else []
    slowest = max((_engine_seconds(each) for each, _ in groups), default=0.0)
    threads = min(workers or cores(), len(rows))
    if workers is None and slowest < _THREADS_PAY_FROM:
        threads = min(threads, 1)
    stop = threading.Event()
    jobs, outs = [None] * len(rows), [None] * len(rows)
    requests, logs = {}, [None] * len(rows)
    # The memory figures read once, not once a job of a catalogue.
    budget = _library.default_budget(0, max(threads, 1)) if max_points is None and len(groups) > 1 else None
    for each, indices in groups:
        out = _arguments.output(each, every, output, max_points, share=max(threads, 1), budget=budget)
        out.events = _events(events, impact, each, rows[indices] if per_state else rows,
                             indices if per_state else None)
        out.cancelled = stop.is_set
        requests[id(each)] = _variational.request(stm, stm_parameters, each, out.events)
        if len(groups) == 1:
            jobs, outs = [each] * len(rows), [out] * len(rows)
        else:
            for k in indices:
                jobs[k], outs[k] = each, out

    results = [None] * len(rows)
    # Threads take blocks of states: a block of tiny propagations costs one handout, not many.
    # One thread takes blocks of final states as long as a progress tick: a block's lanes run dry
    # one after another at its end, which short blocks pay for often. (A block's points live as
    # long as any of its trajectories: blocks of more points stay short.)
    finals = all(outs[indices[0]].mode == _library.FINAL for _, indices in groups)
    lead = 0
    if threads > 1 and finals:
        # Some three blocks a thread: each block costs the caller's thread a fixed share of its
        # work, and a few a thread keep it busy from the first ones done to the last. The first
        # of each thread is a quarter of that, so that the caller begins its share soon.
        block = max(1, min(256, len(rows) // (3 * threads)))
        lead = threads
    elif threads > 1 or not finals:
        block = max(1, min(64, len(rows) // (8 * threads) if threads > 1 else len(rows)))
    else:
        block = max(1, min(len(rows), max(64, int(_ONE_THREAD_BLOCK_SECONDS / max(slowest, 1e-9)))))
    # Blocks of states that share a job, in input order within each job's states.
    blocks = iter([part for _, indices in groups for part in _cut(indices, block, lead, threads)])
    done = [0]  # blocks: shared, next() on it is atomic under the interpreter lock
    # Short propagations go to the engine a block at a time: one call with the lock released,
    # then a few views a propagation, where one at a time spent the lock on arrays and calls.
    # On one thread too: the pool's thread calls the engine while this one waits for Ctrl-C.
    in_blocks = len(rows) > 1 and not stm and all(each.h0 != 0.0 for each, _ in groups) and \
        slowest < _blocks.BLOCKS_PAY_BELOW and all(not outs[k].events or outs[k].events.in_blocks for k in (
            indices[0] for _, indices in groups))
    flag = _blocks.ffi.new("int *") if in_blocks else None  # the engine's view of `stop`
    # One budget a group: its states share one output record, and reading the memory figures
    # for each state cost more than a short propagation.
    budgets = {id(out): (out.max_points or budget or _library.default_budget(0, out.share))
               for out in (outs[indices[0]] for _, indices in groups)} if in_blocks else None

    def one(index):
        result = None
        job = jobs[index]
        try:
            logs[index] = _variational.log_for(requests[id(job)], job, outs[index])
            result = _library.integrate(job, rows[index].tolist(), outs[index], logs[index])
            if job.h0 != 0.0 and not result[4]:
                _library.trajectory(job, result, outs[index])  # raises the propagation's error
            return result
        except (PropagationError, MemoryError) as exc:
            error = _arguments.indexed(exc, index, job, len(result[0]) if isinstance(result, tuple) else None)
            if on_error == "raise":
                raise error from None
            return error

    def in_the_engine():
        """The blocks on the engine's own threads, each one's results in place as it finishes,
        while the others run; a block the engine could not hold, one propagation at a time after.
        (A frame of its own: an interrupted batch's traceback keeps no block alive.)"""
        listed = list(blocks)
        tasks = [(jobs[indices[0]], rows[indices[0]:indices[-1] + 1] if indices[-1] - indices[0] == len(indices) - 1
                  else rows[indices], outs[indices[0]], budgets[id(outs[indices[0]])]) for indices in listed]
        alone, failed = [], []
        # Where the trajectories keep this thread busy (short propagations on many threads, not
        # sampled: samples are the engine's work), it takes a core of its own: one engine
        # thread fewer, or the two would share one.
        sampled = any(outs[indices[0]].mode == _library.SAMPLES for _, indices in groups)
        engines = threads - 1 if threads > 2 and not sampled and slowest < threads * _CALLER_SECONDS else threads
        made = _blocks.pooled(tasks, engines, flag)
        try:
            for each in made:
                if each is not None:
                    k, block = each
                    if block is None:
                        alone.extend(listed[k])
                        continue
                    if isinstance(block, _library.Cancelled):
                        continue  # by a failure below
                    for index, result in zip(listed[k], block):
                        if isinstance(result, BaseException):
                            result = _arguments.indexed(result, index, jobs[index])
                            if on_error == "raise":
                                failed.append(result)
                                flag[0] = 1  # the blocks running stop; those done are still read
                        results[index] = result
                    done[0] += len(listed[k])
                if bar is not None:
                    bar.update(done[0] - bar.n)
        finally:
            made.close()
            tasks.clear()
        if failed:  # of those that failed before the others stopped, the first in the input
            raise min(failed, key=lambda error: error.index) from None
        for index in sorted(alone):
            results[index] = one(index)
            done[0] += 1

    def work():
        for indices in blocks:
            for index in indices:
                if stop.is_set():
                    return
                results[index] = one(index)
                done[0] += 1

    if callable(progress):  # the caller's own bar: called with each propagation done
        bar = _Counter(progress)
    else:
        bar = _progress_bar(len(rows), "satellite") if progress else None
    try:
        if in_blocks:
            in_the_engine()
        elif threads <= 1:
            for index in range(len(rows)):
                results[index] = one(index)
                if bar is not None:
                    bar.update(1)
        else:
            running = []
            try:
                with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
                    running.extend(pool.submit(work) for _ in range(threads))
                    try:
                        while concurrent.futures.wait(running, timeout=0.05,
                                                      return_when=concurrent.futures.FIRST_EXCEPTION)[1]:
                            if any(thread.done() and thread.exception() for thread in running):
                                break
                            if bar is not None:
                                bar.update(done[0] - bar.n)
                    finally:
                        stop.set()  # no-op once all ended; else the others stop within a chunk
                        if flag is not None:
                            flag[0] = 1
            finally:
                # A cancellation's traceback reaches the finished threads' frames, which reach
                # the batch's states and results: a cycle that would hold them until the next
                # collection. The cancellations are never shown, so they need no traceback.
                for thread in running:
                    if thread.done() and isinstance(thread.exception(), _library.Cancelled):
                        thread.exception().__traceback__ = None
            # The error that stopped the batch, not the cancellations it caused; of two states
            # that failed before the others stopped, the first in the input.
            errors = [thread.exception() for thread in running if thread.exception() is not None]
            for error in sorted(errors, key=lambda e: (isinstance(e, _library.Cancelled),
                                                       getattr(e, "index", None) is None, getattr(e, "index", 0))):
                raise error
        if bar is not None:
            bar.update(len(rows) - bar.n)
        if isinstance(bar, _Counter):
            bar = None  # the caller's to close
        # The arrays are made here, after the threads: under the interpreter lock they share,
        # every moment a thread holds it is one the others may wait for.
        for index, result in enumerate(results):
            if not isinstance(result, (BaseException, Trajectory)):  # made in the threads from a block
                try:
                    results[index] = jobs[index].dated(_library.trajectory(jobs[index], result, outs[index]))
                    if requests[id(jobs[index])] is not None:
                        _variational.with_matrices(results[index], requests[id(jobs[index])], jobs[index],
                                                   logs[index])
                except MemoryError as exc:  # named like one()'s errors, on either path
                    error = _arguments.indexed(exc, index, jobs[index],
                                               len(result[0]) if isinstance(result, tuple) else None)
                    if on_error == "raise":
                        raise error from None
                    results[index] = error
        return results
    except BaseException:
        # An interrupted batch's finished points and records go now, not with its traceback (or
        # with the threads' tracebacks, which their futures keep in cycles until a collection).
        results.clear()
        jobs.clear()
        outs.clear()
        raise
    finally:
        if bar is not None:
            bar.close()


def _covariance_at_start(value, frame, state, start, method, name="covariance"):
    """The checked GCRF covariance at the start of a run from ``state`` at ``start``."""
    return _covariance.initial(value, frame, _arguments.state(state), start, method, name)


def _events(events, impact, job, rows, indices=None):
    """The job's events made ready for the engine (None when there are none); a start below the
    surface is refused where impacts stop the run (naming the state by ``indices``, where given,
    the batch's indices of ``rows``)."""
    from . import events as _module

    prepared = _module.prepare(events, impact, job)
    _module.refuse_below_surface(prepared, job, rows, indices)
    return prepared if prepared else None


class _Counter:
    """A caller's progress callback in the shape of a bar."""

    def __init__(self, update):
        self.update_callback, self.n = update, 0

    def update(self, count):
        if count:
            self.n += count
            self.update_callback(count)

    def close(self):
        pass


def _cut(indices, size, lead, threads=1):
    """``indices`` in parts of at most ``size``, the first ``lead`` of them a quarter of that.
    For several threads the parts shrink to a share of what remains as the end nears (down to a
    sixteenth of ``size``), so that the threads end together whatever a propagation costs."""
    parts, first = [], 0
    while first < len(indices):
        step = max(1, size // 4) if len(parts) < lead else size
        if threads > 1:
            step = min(step, max(size // 16, -(-(len(indices) - first) // (2 * threads)), 1))
        parts.append(indices[first:first + step])
        first += step
    return parts


def _engine_seconds(job):
    """A rough estimate of the engine's time for one propagation of ``job``."""
    if job.h0 == 0.0:
        return 0.0
    # An adaptive step is some minutes in LEO, whatever the largest step the caller allows.
    steps = job.steps if job.steps is not None else job.span / min(job.h0, 300.0)
    return steps * job.method.stages * _SECONDS_PER_EVALUATION
