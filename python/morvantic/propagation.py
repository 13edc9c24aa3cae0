"""Propagation of states through the compiled library, one at a time or on all cores.

Each propagation makes one call of the library, copies the valid points into numpy arrays of
exactly their length and frees the library's solution at once (``morvantic._library``);
every argument is checked before that call (``morvantic._arguments``).

>>> from morvantic import propagate
>>> leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
>>> trajectory = propagate(leo, 0.0, 0.5, method="yoshida8", step=600.0)
>>> len(trajectory), trajectory.step, float(trajectory.t[-1]), float(trajectory.jd[-1])
(73, 600.0, 43200.0, 0.5)
"""

import concurrent.futures

from . import _arguments, _library
from ._host import cores
from .errors import PropagationError
from .methods import METHODS
from .spacecraft import Spacecraft

__all__ = ["METHODS", "PropagationError", "Spacecraft", "propagate", "propagate_many"]


def _run(job, state):
    return _library.trajectory(job, _library.integrate(job, state))


def propagate(state, start, end, *, method="rk1012", step=None, tol=1e-9, spacecraft=None):
    """Propagate ``state`` from epoch ``start`` to epoch ``end`` under point-mass and J2 gravity.

    ``state`` is six numbers (x, y, z in m, vx, vy, vz in m/s), Earth-centred with z along the
    polar axis; ``start`` and ``end`` are epochs in days (Julian dates or any day count).
    ``method`` is a name of ``METHODS``, the method registry (``morvantic.methods``: its family,
    step kind, order and default step). ``step`` is the fixed step, or the first step of an
    adaptive method, in seconds (default: the method's ``default_step``): a Runge-Kutta first step is clamped to the span, and a symplectic method uses the largest
    step not above ``step`` that divides the span into whole steps (``Trajectory.step``).
    ``tol`` is the Runge-Kutta error tolerance (unused by the symplectic methods).

    The trajectory's first point is ``start`` and its last is ``end`` (for the Runge-Kutta
    methods ``t[-1]`` is the span exactly, the last state moved onto it from the time the
    library's steps add up to, a gap of one rounding per step); a zero-length span gives
    the initial state alone. Invalid arguments raise TypeError or ValueError before any
    computation; a propagation that cannot reach ``end`` raises ``PropagationError``.
    """
    return _run(_arguments.job(start, end, method, step, tol, spacecraft), _arguments.state(state))


def propagate_many(states, start, end, *, workers=None, progress=False, method="rk1012", step=None, tol=1e-9,
                   spacecraft=None):
    """Propagate each of ``states`` (an (n, 6) array or a sequence of states) on a thread pool.

    The options are those of ``propagate`` and apply to every state. The library releases
    the interpreter lock, so ``workers`` threads (default: every core this process may use)
    propagate side by side. ``progress=True`` shows a progress bar (needs tqdm). Every state
    is checked before any work starts; the results are in input order and equal, bit for bit,
    to ``propagate`` calls made one after another. A failed propagation raises its error,
    naming the state's index (and holding it in ``index``), once the propagations already running have
    ended.
    """
    job = _arguments.job(start, end, method, step, tol, spacecraft)
    rows = _arguments.states(states)
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int):
            raise TypeError(f"workers must be an int or None, got {type(workers).__name__}")
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
    bar = None
    if progress:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True needs the optional dependency tqdm (pip install tqdm)") from None
        bar = tqdm(total=len(rows), unit="satellite")

    results = [None] * len(rows)
    pending = iter(range(len(rows)))  # shared: next() on it is atomic under the interpreter lock
    failed = []

    def work():
        # Each thread takes the next state as it finishes one: no queue, no future per state.
        for index in pending:
            if failed:
                return
            try:
                copied = _library.integrate(job, rows[index])
                if job.h0 != 0.0 and not copied[-1]:
                    _library.trajectory(job, copied)  # raises the propagation's error
                results[index] = copied
            except BaseException as exc:
                failed.append(index)
                if isinstance(exc, (PropagationError, MemoryError)):
                    raise _arguments.indexed(exc, index) from None
                raise

    try:
        count = min(workers or cores(), len(rows))
        if count <= 1:
            for index in pending:
                try:
                    results[index] = _run(job, rows[index])
                except (PropagationError, MemoryError) as exc:
                    raise _arguments.indexed(exc, index) from None
                if bar is not None:
                    bar.update(1)
            return results
        with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
            threads = [pool.submit(work) for _ in range(count)]
            try:
                while concurrent.futures.wait(threads, timeout=0.1 if bar is not None else None)[1]:
                    bar.update(len(results) - results.count(None) - bar.n)
            except BaseException:
                failed.append(None)  # stop the threads after their present propagation
                raise
            for thread in threads:
                thread.result()
        if bar is not None:
            bar.update(len(results) - bar.n)
        # The arrays are made here, after the threads: under the interpreter lock they share,
        # every moment a thread holds it is one the others may wait for.
        return [_library.trajectory(job, copied) for copied in results]
    finally:
        if bar is not None:
            bar.close()
