"""Custom events of one run, searched in Python as the engine searches its own.

The run logs its step points; each custom function is evaluated on them, and between two of them
on the step's own polynomial: the Taylor series of a ``taylor`` step, the Hermite polynomial of
its end states for the other methods, the polynomials the engine's events use. The bracketing is
the engine's (``engine/events.cpp``): a sign change between the ends, or a cubic through the
ends' values and rates that swings to the other side (or turns within a tenth of the nearer
end's distance of zero) sends the polynomial to look there, so a graze or two crossings inside
one step are found. Newton's method, with the rate given or estimated, then Illinois regula
falsi narrow each bracket to 1e-7 s.

A run back in time is searched as the engine runs it, forward in s = -t with the velocity
negated, on the polynomials of its reversed-time model; the functions are evaluated in t, and
the crossings go out in t with their directions named as in time.
"""

import copy
import types

import numpy as np

from ._engine import ffi, lib
from .constants import SECONDS_PER_DAY
from .force_model import acceleration
from .methods import TAYLOR

_TIME_ACCURACY = 1e-7  # s
_ROUGH = 1e-4  # s: a Taylor step's crossing on its Hermite polynomial, before the series takes over
_RATE_STEP = 1.0  # s, of the central differences along the motion for a rate not given
_GRAZE_MARGIN = 0.1
_NEWTON_STEPS = 6
_MOST_ITERATIONS = 200


def _cubic(g0, g1, d0, d1, s):
    """The cubic through (0, g0), (1, g1) with slopes d0, d1, at s."""
    s2, s3 = s * s, s * s * s
    return ((2.0 * s3 - 3.0 * s2 + 1.0) * g0 + (s3 - 2.0 * s2 + s) * d0 + (-2.0 * s3 + 3.0 * s2) * g1
            + (s3 - s2) * d1)


def _turns(g0, g1, d0, d1):
    """The turning points in (0, 1) of that cubic: the roots of its derivative, a quadratic."""
    qa, qb, qc = 3.0 * (d0 + d1) + 6.0 * (g0 - g1), -2.0 * (2.0 * d0 + d1) - 6.0 * (g0 - g1), d0
    if not (np.isfinite(qa) and np.isfinite(qb) and np.isfinite(qc)):
        return []
    if qa == 0.0:
        return [-qc / qb] if qb != 0.0 else []
    discriminant = qb * qb - 4.0 * qa * qc
    if discriminant < 0.0:
        return []
    q = -0.5 * (qb + np.copysign(np.sqrt(discriminant), qb))
    return [q / qa, qc / q] if q != 0.0 else []


def _looks(g0, g1, d0, d1):
    """Which steps (arrays of the cubic's end values and slopes in s) have a turning point in
    (0, 1) where the cubic crosses to the other side of zero or comes within a tenth of the
    nearer end's distance of it: ``_turns`` and the test of ``_crossings`` over arrays."""
    with np.errstate(all="ignore"):
        qa, qb, qc = 3.0 * (d0 + d1) + 6.0 * (g0 - g1), -2.0 * (2.0 * d0 + d1) - 6.0 * (g0 - g1), d0
        discriminant = qb * qb - 4.0 * qa * qc
        q = -0.5 * (qb + np.copysign(np.sqrt(np.maximum(discriminant, 0.0)), qb))
        linear = qa == 0.0
        first = np.where(linear, -qc / qb, q / qa)
        second = np.where(linear, np.nan, qc / q)
        real = np.where(linear, qb != 0.0, (discriminant >= 0.0) & (q != 0.0))
        margin = _GRAZE_MARGIN * np.minimum(np.abs(g0), np.abs(g1))
        look = np.zeros(len(g0), dtype=bool)
        for s in (first, second):
            turn = _cubic(g0, g1, d0, d1, s)
            look |= real & (s > 0.0) & (s < 1.0) & (((turn > 0.0) != (g0 > 0.0)) | (np.abs(turn) < margin))
    return look


class _Step:
    """States within one step [t0, t0 + h] from its polynomial: the Hermite one of its ends, and
    for a Taylor step its own series (``exact``)."""

    def __init__(self, search, t0, y0, t1, y1):
        self.search, self.t0, self.h = search, t0, t1 - t0
        self.pair_t = np.array([t0, t1])
        self.pair_y = np.ascontiguousarray(np.vstack((y0, y1)))
        self.y0 = np.array(y0)

    def hermite(self, tau):
        at, out = np.array([self.t0 + tau]), np.empty((1, 6))
        lib.morvantic_sample(self.search.model, 2, ffi.from_buffer("double[]", self.pair_t),
                             ffi.from_buffer("double[]", self.pair_y), 1, ffi.from_buffer("double[]", at),
                             ffi.from_buffer("double[]", out))
        return out[0]

    def exact(self, tau):
        return self.search.taylor_state(self.y0, tau, self.t0) if self.search.taylor else self.hermite(tau)


class CustomSearch:
    """The custom events of one run: their crossings as each chunk of step points comes."""

    def __init__(self, events, job, state, model):
        self.events, self.job, self.model = events, job, model
        self.custom = events.custom
        self.counts = [0] * len(self.custom)
        self.found = []  # (t, index, direction, state)
        self.stop = None
        self.steps = 0
        self.previous = None  # the last step point seen: (t, jd, state, values, rates)
        self.room = 4096
        self.t, self.jd, self.y = np.empty(self.room), np.empty(self.room), np.empty((self.room, 6))
        self.mass = float(job.spacecraft[0])
        self.taylor = job.method.family == TAYLOR
        self._one_step = None  # the job of a Taylor run of one step, for its series
        self.sign = getattr(job, "direction", 1.0)  # -1: searched in s = -t

    def _epoch(self, t):
        start = self.job.epoch
        if start is None:
            return repr(self.job.start + t / SECONDS_PER_DAY) + " days"
        return str(start + float(t))

    def _in_time(self, u, states):
        """(t, states in t) of times and states of the search's own run."""
        if self.sign > 0.0:
            return u, states
        states = np.array(states, dtype=np.float64)
        states[..., 3:] = -states[..., 3:]
        return -np.asarray(u, dtype=np.float64), states

    def _values(self, event, u, states, function=None):
        """The event's function at the run's times u and states, or its rate along u."""
        t, y = self._in_time(u, states)
        values = event.values(t, y, self._epoch, function)
        return values if function is None or self.sign > 0.0 else -values

    def taylor_state(self, y0, tau, t0):
        """The state tau seconds into the Taylor step from y0 at t0 (s from the start): a run of
        one step of that length from y0, its forces' clock set to t0, takes the step's order and
        series and evaluates them at tau. (A run back in time: s, and the state in s.)"""
        if tau == 0.0:
            return np.array(y0)
        _, y0 = self._in_time(t0, y0)
        from . import _library

        if self._one_step is None:
            job = copy.copy(self.job)
            self._one_step = job, _library.run_options(job, _library.Output(mode=_library.FINAL)), ffi.new("double[8]"), \
                ffi.new("size_t *"), ffi.new("double[6]")
            self._shift = 0.0
        job, options, last, written, start = self._one_step
        if t0 != self._shift and getattr(self.job, "forces", None) is not None:
            from .forces import shifted_handle

            job.forces = types.SimpleNamespace(handle=shifted_handle(self.job.forces, self.sign * t0))
            self._shift = t0
            options.model = job.forces.handle
        options.span, options.driver_end = tau, _library.driver_end(job.method, tau, job.h0)
        for k in range(6):
            start[k] = float(y0[k])
        run = lib.morvantic_run_open(options, start)
        if run == ffi.NULL:
            raise MemoryError("the engine could not open a run of one Taylor step")
        try:
            status = lib.MORVANTIC_RUNNING
            while status == lib.MORVANTIC_RUNNING:
                status = lib.morvantic_run_advance(run, 1, 16, last, last + 1, last + 2, written)
            lib.morvantic_run_last(run, 0, last, last + 1, last + 2)
            return self._in_time(tau, np.array(ffi.unpack(last + 2, 6)))[1]
        finally:
            lib.morvantic_run_close(run)

    def _rates(self, event, u, states):
        """dg/du at n points of the run: the event's rate, or central differences along the motion."""
        if event.rate is not None:
            return self._values(event, u, states, event.rate)
        t, y = self._in_time(u, states)
        motion = np.hstack((y[:, 3:], acceleration(np.ascontiguousarray(y), self.mass,
                                                    forces=getattr(self.job, "forces", None), times=t)))
        after = event.values(t + _RATE_STEP, y + _RATE_STEP * motion, self._epoch)
        before = event.values(t - _RATE_STEP, y - _RATE_STEP * motion, self._epoch)
        return self.sign * (after - before) / (2.0 * _RATE_STEP)

    def search(self, run):
        """True when a terminal custom event ends the run in what came since the last call."""
        while self.stop is None:
            count = lib.morvantic_run_take_steps(run, self.room, ffi.from_buffer("double[]", self.t),
                                                 ffi.from_buffer("double[]", self.jd),
                                                 ffi.from_buffer("double[]", self.y))
            if not count:
                break
            t, y = self._in_time(self.t[:count].copy(), self.y[:count].copy())
            self._points(t, self.jd[:count].copy(), y)
        return self.stop is not None

    def _points(self, t, jd, y):
        values = [self._values(event, t, y) for event in self.custom]
        rates = [self._rates(event, t, y) for event in self.custom]
        if self.previous is not None:
            pt, pjd, py, pvalues, prates = self.previous
            t, jd, y = np.concatenate(([pt], t)), np.concatenate(([pjd], jd)), np.vstack((py, y))
            values = [np.concatenate(([p], v)) for p, v in zip(pvalues, values)]
            rates = [np.concatenate(([p], d)) for p, d in zip(prates, rates)]
        candidates = []
        h = np.diff(t)
        for index, (event, g, d) in enumerate(zip(self.custom, values, rates)):
            if event.max_count is not None and not event.terminal and self.counts[index] >= event.max_count:
                continue
            g0, g1, d0, d1 = g[:-1], g[1:], d[:-1], d[1:]
            # A function that turns NaN crosses nothing there.
            finite = np.isfinite(g0) & np.isfinite(g1) & (h > 0.0)
            apart = (g0 > 0.0) != (g1 > 0.0)
            with np.errstate(invalid="ignore", over="ignore"):
                near = np.isfinite(d0) & np.isfinite(d1) & (
                    (1.0 - _GRAZE_MARGIN) * np.minimum(np.abs(g0), np.abs(g1))
                    <= (4.0 / 27.0) * (np.abs(d0) + np.abs(d1)) * h)
            near &= finite & ~apart
            if near.any():  # only where the cubic turns to zero's side, or close to it, is there a look
                near[near] = _looks(g0[near], g1[near], d0[near] * h[near], d1[near] * h[near])
            for k in np.flatnonzero(finite & (apart | near)).tolist():
                step = _Step(self, float(t[k]), y[k], float(t[k + 1]), y[k + 1])
                for tau, state, direction in self._crossings(index, step, float(g0[k]), float(g1[k]),
                                                             float(d0[k]), float(d1[k]), bool(apart[k])):
                    candidates.append((step.t0 + tau, state, k, index, direction))
        for time, state, k, index, direction in sorted(candidates, key=lambda c: (c[0], c[3])):
            event = self.custom[index]
            self.counts[index] += 1
            occurrence = self.counts[index]
            if not event.terminal and event.max_count is not None and occurrence > event.max_count:
                continue
            at, state = self._in_time(time, state)
            self.found.append((at, index, int(self.sign * direction), state))
            if event.terminal and occurrence >= (event.max_count or 1):
                self.stop = (at, jd[k] + self.sign * (time - t[k]) / SECONDS_PER_DAY, state)
                self.steps += int(k)
                return
        self.steps += len(t) - 1
        self.previous = (t[-1], jd[-1], y[-1], [v[-1] for v in values], [d[-1] for d in rates])

    def _g(self, event, step, tau, at=None):
        state = (step.hermite if at is None else at)(tau)
        return float(self._values(event, np.array([step.t0 + tau]), state[None, :])[0]), state

    def _crossings(self, index, step, g0, g1, d0, d1, apart):
        """(tau, state, direction) of each crossing of custom event ``index`` within ``step``."""
        event, h = self.custom[index], step.h
        brackets = []
        above0 = g0 > 0.0
        if apart:
            brackets.append((0.0, h, g0, g1))
        else:
            s0, s1 = d0 * h, d1 * h
            for s in _turns(g0, g1, s0, s1):
                if not 0.0 < s < 1.0:
                    continue
                turn = _cubic(g0, g1, s0, s1, s)
                if (turn > 0.0) == above0 and abs(turn) >= _GRAZE_MARGIN * min(abs(g0), abs(g1)):
                    continue
                tau = s * h
                g, _ = self._g(event, step, tau)
                if self.taylor and not (np.isfinite(g) and (g > 0.0) != above0):
                    g, _ = self._g(event, step, tau, step.exact)  # a graze finer than the Hermite polynomial
                if np.isfinite(g) and (g > 0.0) != above0:
                    brackets = [(0.0, tau, g0, g), (tau, h, g, g1)]
                    break
        found = []
        for lo, hi, g_lo, g_hi in brackets:
            direction = 1 if not g_lo > 0.0 else -1
            if event.direction not in (0, self.sign * direction):
                continue
            located = self._narrow(event, step, lo, hi, g_lo, g_hi, step.hermite,
                                   _ROUGH if self.taylor else _TIME_ACCURACY)
            if located is not None and self.taylor:
                located = self._polish(event, step, *located)
            if located is not None:
                found.append((located[0], located[1], direction))
        return found

    def _narrow(self, event, step, lo, hi, g_lo, g_hi, at, accuracy=_TIME_ACCURACY):
        """The bracket [lo, hi] narrowed to ``accuracy`` on the polynomial ``at``: (lo, its state,
        hi), or None where the function turns non-finite inside it."""
        # Newton's method first where the event has a rate: kept within the bracket, it lands
        # within a rounding of the root in a few steps, and one probe past it closes the bracket;
        # Illinois takes what it leaves.
        tau = lo + (hi - lo) * (g_lo / (g_lo - g_hi))
        for _ in range(_NEWTON_STEPS if event.rate is not None else 0):
            if not (hi - lo > accuracy and lo < tau < hi):
                break
            g, state = self._g(event, step, tau, at)
            if not np.isfinite(g):
                return None
            before = (g > 0.0) == (g_lo > 0.0)
            if before:
                lo, g_lo = tau, g
            else:
                hi, g_hi = tau, g
            rate = float(self._values(event, np.array([step.t0 + tau]), state[None, :], event.rate)[0])
            with np.errstate(divide="ignore", invalid="ignore"):
                following = tau - g / rate if rate != 0.0 else np.nan
            if not np.isfinite(following):
                break
            if abs(following - tau) < 0.1 * _TIME_ACCURACY:
                probe = min(following + 0.25 * _TIME_ACCURACY, hi) if before else \
                    max(following - 0.25 * _TIME_ACCURACY, lo)
                if lo < probe < hi:
                    g_probe, _ = self._g(event, step, probe, at)
                    if not np.isfinite(g_probe):
                        return None
                    if (g_probe > 0.0) == (g_lo > 0.0):
                        lo, g_lo = probe, g_probe
                    else:
                        hi, g_hi = probe, g_probe
                break
            tau = following
        stood = side = 0
        for _ in range(_MOST_ITERATIONS):
            if not hi - lo > accuracy:
                break
            tau = 0.5 * (lo + hi) if stood >= 2 or not g_hi != g_lo else lo + (hi - lo) * (g_lo / (g_lo - g_hi))
            if not lo < tau < hi:
                tau = 0.5 * (lo + hi)
            g, _ = self._g(event, step, tau, at)
            if not np.isfinite(g):
                return None
            if (g > 0.0) == (g_lo > 0.0):
                lo, g_lo = tau, g
                if side == -1:
                    g_hi, stood = 0.5 * g_hi, stood + 1
                else:
                    stood = 0
                side = -1
            else:
                hi, g_hi = tau, g
                if side == 1:
                    g_lo, stood = 0.5 * g_lo, stood + 1
                else:
                    stood = 0
                side = 1
            stood = min(stood, 2)
        return lo, (step.y0.copy() if lo == 0.0 else at(lo)), hi

    def _polish(self, event, step, lo, state, hi):
        """A crossing located on a Taylor step's Hermite polynomial, located again on its own
        series (they differ by up to some 1e-3 m mid-step). The secant through the series' value
        with the slope of the Hermite bracket says how far the crossing is: within half the
        accuracy the time stands (one or two looks at the series); else a bracket about the
        secant's guess is widened until it holds the crossing, and narrowed."""
        g_lo_hermite, _ = self._g(event, step, lo)
        g_hi_hermite, _ = self._g(event, step, hi)
        slope = (g_hi_hermite - g_lo_hermite) / (hi - lo) if hi > lo else 0.0
        if not (np.isfinite(slope) and slope != 0.0):
            return lo, state, hi
        half = 0.5 * _TIME_ACCURACY
        guess = lo
        for _ in range(2):
            g, at_guess = self._g(event, step, guess, step.exact)
            if not np.isfinite(g):
                return None
            distance = -g / slope
            if abs(distance) <= half:
                return guess, (step.y0.copy() if guess == 0.0 else at_guess), guess + _TIME_ACCURACY
            guess = min(max(guess + distance, 0.0), step.h)
        for _ in range(40):
            a, b = max(guess - half, 0.0), min(guess + half, step.h)
            if not a < b:
                return None
            g_a, _ = self._g(event, step, a, step.exact)
            g_b, _ = self._g(event, step, b, step.exact)
            if not (np.isfinite(g_a) and np.isfinite(g_b)):
                return None
            if (g_a > 0.0) != (g_b > 0.0):
                return self._narrow(event, step, a, b, g_a, g_b, step.exact)
            if a == 0.0 and b == step.h:
                return None
            half *= 4.0
        return None

    def merged(self, found, steps):
        """The engine's events and the custom ones in time order (those past a custom stop gone),
        and the steps up to the stop."""
        names, direction, t, y = found
        rows = list(zip(t.tolist(), names, direction.tolist(), list(y)))
        for time, index, d, state in self.found:
            rows.append((time, self.custom[index].crossing(), d, state))
        if self.stop is not None:
            rows = [r for r in rows if self.sign * r[0] <= self.sign * self.stop[0]]
            steps = self.steps
        rows.sort(key=lambda r: self.sign * r[0])  # in the order of the run
        if not rows:
            return ([], np.zeros(0, dtype=np.intc), np.zeros(0), np.zeros((0, 6))), steps
        return ([r[1] for r in rows], np.array([r[2] for r in rows]), np.array([r[0] for r in rows]),
                np.array([r[3] for r in rows])), steps
