"""The Taylor method against rk1012 at equal accuracy, and against heyoka's recorded times.

    python bench/taylor.py [--quick] [--json FILE]

For one day of the ISS-like LEO and of Molniya (``peers.WORKLOADS``), the cheapest tolerance of
``taylor`` and of ``rk1012`` whose final position error is at most 1 m and at most 1 mm (a scan
over tolerances, then a log bisection: ``peers.scan`` and ``peers.refine``), timed side by side
round-robin through ``morvantic.propagate`` (the Python API included), and both at the default
tolerance. taylor's tol is a relative error per step, rk1012's metres over a step, so their
grids differ: 1e3 to 1e-12 for rk1012, 1e-4 to the smallest accepted (2**-53) for taylor. heyoka cannot be installed here (its only PyPI package is a source build that needs
LLVM), so its column holds the times recorded on this machine for the same workloads, settings
and timing, in the issue that asked for the method. Then the error against the tolerance: the
slope of log(error) over log(tol) where the error stands above the reference's own, and
energy and polar angular momentum over 100 days at tol 1e-15 and, for taylor, at 2**-53.
Prints markdown; writes nothing else.
"""

import inspect
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
from morvantic import EARTH_J2, EARTH_MU, EARTH_RADIUS  # noqa: E402

import peers  # noqa: E402

WORKLOADS = ("leo_iss", "molniya")
# heyoka's times (ms) on this machine at its cheapest tolerance for each target, as recorded.
HEYOKA_MS = {("leo_iss", 1.0): 0.13, ("leo_iss", 1e-3): 0.23, ("molniya", 1.0): 0.063, ("molniya", 1e-3): 0.12}
DEFAULT_TOL = inspect.signature(morvantic.propagate).parameters["tol"].default  # None: each method's own
METHODS = ("taylor", "rk1012")


def run_of(state, method, tol, days=1.0):
    """One propagation at ``tol`` with the method's default step, returning the final position."""
    return lambda: morvantic.propagate(state, 0.0, days, method=method, tol=tol).y[-1, :3]


SMALLEST_TAYLOR_TOL = 2.0 ** -53
DRIFT_TOLS = {"taylor": (1e-15, SMALLEST_TAYLOR_TOL), "rk1012": (1e-15,)}


def tool(state, method, quick):
    per_decade = 2 if quick else 4
    if method == "taylor":
        grid = [max(10.0 ** (-k / per_decade), SMALLEST_TAYLOR_TOL) for k in range(4 * per_decade, 16 * per_decade + 1)]
    else:
        grid = [10.0 ** (-k / per_decade) for k in range(-3 * per_decade, 12 * per_decade + 1)]
    return peers.Tool(f"morvantic {method}", "tol", lambda tol: run_of(state, method, tol), grid)


def slope(points, floor):
    """Least-squares slope of log10(error) against log10(tol) over the points above ``floor``."""
    usable = [(math.log10(p["setting"]), math.log10(p["error"])) for p in points if p["error"] > floor]
    if len(usable) < 3:
        return None
    x, y = np.array(usable).T
    return float(np.polyfit(x, y, 1)[0]), len(usable), 10.0 ** x.max(), 10.0 ** x.min()


def invariants(y):
    """Energy with the J2 potential and the polar angular momentum of states (n, 6), in long double."""
    y = np.asarray(y, dtype=np.longdouble)
    x, v = y[:, :3], y[:, 3:]
    r2 = (x * x).sum(axis=1)
    r = np.sqrt(r2)
    j2 = np.longdouble(EARTH_MU) * EARTH_J2 * EARTH_RADIUS * EARTH_RADIUS
    energy = 0.5 * (v * v).sum(axis=1) - EARTH_MU / r + j2 * (3 * x[:, 2] ** 2 / r2 - 1) / (2 * r2 * r)
    return energy, x[:, 0] * v[:, 1] - x[:, 1] * v[:, 0]


def drift(state, method, tol, days):
    trajectory = morvantic.propagate(state, 0.0, days, method=method, tol=tol)
    energy, momentum = invariants(trajectory.y)
    return {"energy": float(np.abs(energy / energy[0] - 1).max()),
            "momentum": float(np.abs(momentum / momentum[0] - 1).max()), "steps": int(trajectory.steps)}


def measure(quick):
    results = {}
    for workload in WORKLOADS:
        state = peers.workload_state(workload)
        ref_name, ref, agreement = peers.reference(state, quick)
        floor = 10.0 * max(agreement.values(), default=1e-6)
        tools = {method: tool(state, method, quick) for method in METHODS}
        curves = {method: peers.scan(t, ref, quick, 0.3 if quick else 5.0) for method, t in tools.items()}
        row = {"label": peers.WORKLOADS[workload][0], "reference": ref_name, "agreement": agreement,
               "floor": floor, "targets": {}, "slopes": {}, "defaults": {}, "drift": {}}
        for target in peers.TARGETS:
            picks = {method: peers.refine(tools[method], curves[method], ref, target, 2 if quick else 6)
                     for method in METHODS}
            runs = {method: tools[method].make(pick["setting"]) for method, pick in picks.items() if pick}
            times = peers.side_by_side(runs, 3 if quick else 9, 0.005 if quick else 0.05)
            row["targets"][target] = {method: dict(pick, seconds=times[method])
                                      for method, pick in picks.items() if pick}
        defaults = {method: run_of(state, method, DEFAULT_TOL) for method in METHODS}
        times = peers.side_by_side(defaults, 3 if quick else 9, 0.005 if quick else 0.05)
        for method in METHODS:
            trajectory = morvantic.propagate(state, 0.0, 1.0, method=method, tol=DEFAULT_TOL)
            row["defaults"][method] = {"error": peers.error_of(defaults[method], ref), "seconds": times[method],
                                       "steps": int(trajectory.steps)}
            row["slopes"][method] = slope(curves[method], floor)
            for tol in DRIFT_TOLS[method]:
                row["drift"][(method, tol)] = drift(state, method, tol, 10.0 if quick else 100.0)
        results[workload] = row
    return results


def ms(seconds):
    return f"{seconds * 1e3:.3g}"


def markdown(results, quick):
    lines = ["| orbit | target | taylor tol | taylor error (m) | taylor ms | rk1012 tol | rk1012 error (m) | "
             "rk1012 ms | rk1012 / taylor | heyoka ms (recorded) | taylor / heyoka |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for workload, row in results.items():
        for target, picks in row["targets"].items():
            t, r = picks.get("taylor"), picks.get("rk1012")
            heyoka = HEYOKA_MS[(workload, target)]
            cells = [row["label"], f"{target:g} m"]
            for pick in (t, r):
                cells += ([f"{pick['setting']:.3g}", f"{pick['error']:.3g}", ms(pick["seconds"])] if pick
                          else ["-", "not reached", "-"])
            cells.append(f"{r['seconds'] / t['seconds']:.2f}" if t and r else "-")
            cells += [f"{heyoka:g}", f"{t['seconds'] * 1e3 / heyoka:.2f}" if t else "-"]
            lines.append("| " + " | ".join(cells) + " |")
    defaults = ", ".join(f"{m} {morvantic.METHODS[m].default_tol:g}" for m in METHODS)
    lines += ["", f"At each method's default tolerance ({defaults}), one day:", "",
              "| orbit | method | error (m) | ms | steps |", "|---|---|---|---|---|"]
    for row in results.values():
        for method, d in row["defaults"].items():
            lines.append(f"| {row['label']} | {method} | {d['error']:.2g} | {ms(d['seconds'])} | {d['steps']} |")
    days = 10 if quick else 100
    lines += ["", "Error against tolerance (slope of log error over log tol, where the error exceeds ten times "
              "the reference's disagreement with independent runs):", "", "| orbit | method | slope | over tol |",
              "|---|---|---|---|"]
    for row in results.values():
        for method in METHODS:
            s = row["slopes"][method]
            fit = f"{s[0]:.2f}" if s else "-"
            span = f"{s[2]:.3g} to {s[3]:.3g} ({s[1]} points)" if s else "-"
            lines.append(f"| {row['label']} | {method} | {fit} | {span} |")
    lines += ["", f"The largest relative change of energy (with the J2 potential) and of the polar angular momentum "
              f"over {days} days:", "", "| orbit | method | tol | energy | polar momentum | steps |",
              "|---|---|---|---|---|---|"]
    for row in results.values():
        for (method, tol), d in row["drift"].items():
            lines.append(f"| {row['label']} | {method} | {tol:.3g} | {d['energy']:.1e} | {d['momentum']:.1e} | "
                         f"{d['steps']} |")
    refs = "; ".join(f"{row['label']}: {row['reference']}, agreeing with " +
                     ", ".join(f"{k} {v:.1e} m" for k, v in row["agreement"].items()) for row in results.values())
    lines += ["", f"References: {refs}."]
    return "\n".join(lines)


def main(argv=None):
    def serialisable(results):
        return {k: {**v, "targets": {str(t): p for t, p in v["targets"].items()},
                    "drift": {f"{m} {t:g}": d for (m, t), d in v["drift"].items()}} for k, v in results.items()}

    return peers.command(__doc__.splitlines()[0], measure, markdown, "smoke run: coarser scans, fewer repeats",
                         serialisable, argv)


if __name__ == "__main__":
    main()
