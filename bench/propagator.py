"""One orbit at a time: ``morvantic.Propagator`` and ``propagate`` against heyoka, side by side.

    python bench/propagator.py [--quick] [--json FILE]

heyoka runs in a subprocess of this run from the oracles' interpreter ($MORVANTIC_ORACLES,
default /work/oracle-venv/bin/python), on the same point mass + J2 about z with the library's
constants as ``peers.heyoka_system``; each request is timed there while this process waits, and
the two sides alternate round by round. Cases: one day of the ISS-like LEO and of Molniya
(``peers.WORKLOADS``) at the fastest tolerance of each tool (a scan, 8 a decade) whose final
position lies within 1 m and within 1 mm of a reference (heyoka in long double at tol 1e-19),
as the next smaller tolerance's does, final states only; the
fixed cost of a call (a span of 1e-9 days); and a day sampled every 60 s (1,441 times: heyoka's
``propagate_grid``, morvantic's ``every=60``) at the 1 m tolerances. morvantic's runs start at
the day count 0.0, so they use the library's own model, and keep the impact check that every
propagation makes by default (``impact=False`` is timed beside it).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
from morvantic import EARTH_MU, Propagator, propagate  # noqa: E402

import peers  # noqa: E402

ORACLE_PYTHON = os.environ.get("MORVANTIC_ORACLES", "/work/oracle-venv/bin/python")
DAY = 86400.0
CASES = ("leo_iss", "molniya")
TARGETS = (1.0, 1e-3)
TINY = 1e-9 * DAY
GRID = np.arange(0.0, DAY + 1.0, 60.0)  # 1,441 times

# The heyoka side: requests and answers as JSON lines, its system peers.heyoka_system's.
_WORKER = r"""
import json, sys, time
import numpy as np
import heyoka as hy
mu, j2r2 = float(sys.argv[1]), float(sys.argv[2])
exec(sys.argv[3])  # peers.HEYOKA_SYSTEM: `system`
built = {}
def integrator(state, tol, fp):
    key = (tuple(state), tol, fp)
    if key not in built:
        kind = np.longdouble if fp == "long" else float
        built[key] = (hy.taylor_adaptive(system, np.array(state, dtype=kind), tol=kind(tol), fp_type=kind), kind)
    return built[key]
print(json.dumps({"version": hy.__version__}), flush=True)
for line in sys.stdin:
    ask = json.loads(line)
    ta, kind = integrator(ask["state"], ask["tol"], ask.get("fp", "double"))
    y0 = np.array(ask["state"], dtype=kind)
    grid = np.array(ask["grid"], dtype=kind) if "grid" in ask else None
    times = []
    for _ in range(ask["calls"]):
        start = time.perf_counter()
        ta.time = kind(0.0)
        ta.state[:] = y0
        if grid is None:
            ta.propagate_until(kind(ask["span"]))
            final = ta.state[:3]
        else:
            final = ta.propagate_grid(grid)[5][-1, :3]
        times.append(time.perf_counter() - start)
    times.sort()
    print(json.dumps({"seconds": times[len(times) // 2], "final": [str(v) for v in final]}), flush=True)
"""


class Heyoka:
    def __init__(self):
        self.child = subprocess.Popen([ORACLE_PYTHON, "-c", _WORKER, repr(EARTH_MU),
                                       repr(peers.J2_PRODUCT), peers.HEYOKA_SYSTEM],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        self.version = json.loads(self.child.stdout.readline())["version"]

    def ask(self, **request):
        self.child.stdin.write(json.dumps(request) + "\n")
        self.child.stdin.flush()
        answer = json.loads(self.child.stdout.readline())
        return answer["seconds"], np.array([np.longdouble(v) for v in answer["final"]])

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=30)


def median_call(run, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def error(final, ref):
    return float(np.linalg.norm(np.asarray(final, dtype=np.longdouble) - ref))


def cheapest(error_and_time, target, grid):
    """(tol, error) of the fastest tol of ``grid`` (descending) within ``target`` whose next
    smaller tol is too, so that one lucky setting is not taken; the scan ends once two in a row
    lie a thousand times within it."""
    seen, passing = [], []
    for tol in grid:
        seen.append((tol,) + error_and_time(tol))
        if len(seen) >= 2 and seen[-1][1] <= target and seen[-2][1] <= target:
            passing.append(seen[-2])
        if len(seen) >= 2 and all(s[1] < 1e-3 * target for s in seen[-2:]):
            break
    tol, err, _ = min(passing, key=lambda p: p[2]) if passing else seen[-1]
    return tol, err


def measure(quick):
    rounds, calls = (3, 20) if quick else (9, 60)
    heyoka = Heyoka()
    grid = [10.0 ** (-k / 8) for k in range(24, 8 * 16)]  # 1e-3 to 1e-16 (not reached: taylor takes 2**-53)
    results = {"heyoka": heyoka.version, "cases": [], "overhead": {}, "grid": []}
    try:
        for name in CASES:
            state = peers.workload_state(name).tolist()
            _, ref = heyoka.ask(state=state, tol=1e-19, fp="long", span=DAY, calls=1)

            def ours(tol):
                propagator = Propagator(method="taylor", tol=tol, output="final")
                final = propagator(state, 0.0, duration=DAY).y[-1, :3]
                return error(final, ref), median_call(lambda: propagator(state, 0.0, duration=DAY), 25)

            def theirs(tol):
                seconds, final = heyoka.ask(state=state, tol=tol, span=DAY, calls=25)
                return error(final, ref), seconds

            for target in TARGETS:
                tol, err = cheapest(ours, target, grid)
                htol, herr = cheapest(theirs, target, grid)
                propagator = Propagator(method="taylor", tol=tol, output="final")
                bare = Propagator(method="taylor", tol=tol, output="final", impact=False)
                rows = {"propagator": [], "propagate": [], "no_impact": [], "heyoka": []}
                for _ in range(rounds):
                    rows["propagator"].append(median_call(lambda: propagator(state, 0.0, duration=DAY), calls))
                    rows["propagate"].append(median_call(lambda: propagate(
                        state, 0.0, duration=DAY, method="taylor", tol=tol, output="final"), calls))
                    rows["no_impact"].append(median_call(lambda: bare(state, 0.0, duration=DAY), calls))
                    rows["heyoka"].append(heyoka.ask(state=state, tol=htol, span=DAY, calls=calls)[0])
                row = {"case": name, "target": target, "tol": tol, "error": err, "heyoka_tol": htol,
                       "heyoka_error": herr, **{k: statistics.median(v) for k, v in rows.items()}}
                results["cases"].append(row)
                if target == TARGETS[0]:
                    sampled = Propagator(method="taylor", tol=tol, every=60.0)
                    assert len(sampled(state, 0.0, duration=DAY)) == len(GRID)
                    times = {"every": [], "heyoka_grid": []}
                    for _ in range(rounds):
                        times["every"].append(median_call(lambda: sampled(state, 0.0, duration=DAY), calls))
                        times["heyoka_grid"].append(heyoka.ask(state=state, tol=htol, grid=GRID.tolist(),
                                                               calls=calls)[0])
                    results["grid"].append({"case": name, "tol": tol, "heyoka_tol": htol,
                                            **{k: statistics.median(v) for k, v in times.items()}})
        # The fixed cost of a call: a span of 1e-9 days, taylor at its 1 m tolerance in LEO.
        state = peers.workload_state("leo_iss").tolist()
        tol = results["cases"][0]["tol"]
        propagator = Propagator(method="taylor", tol=tol, output="final")
        bare = Propagator(method="taylor", tol=tol, output="final", impact=False)
        points = Propagator(method="taylor", tol=tol)
        times = {k: [] for k in ("propagator", "propagator_points", "no_impact", "propagate", "propagate_epoch",
                                 "heyoka")}
        many = calls * 20
        for _ in range(rounds):
            times["propagator"].append(median_call(lambda: propagator(state, 0.0, duration=TINY), many))
            times["propagator_points"].append(median_call(lambda: points(state, 0.0, duration=TINY), many))
            times["no_impact"].append(median_call(lambda: bare(state, 0.0, duration=TINY), many))
            times["propagate"].append(median_call(lambda: propagate(
                state, 0.0, duration=TINY, method="taylor", tol=tol, output="final"), many))
            times["propagate_epoch"].append(median_call(lambda: propagate(
                state, "2024-03-01T00:00:00", duration=TINY, method="taylor", tol=tol, output="final",
                forces="point_mass,j2:pole=z"), many))
            times["heyoka"].append(heyoka.ask(state=state, tol=results["cases"][0]["heyoka_tol"], span=TINY,
                                              calls=many)[0])
        results["overhead"] = {k: statistics.median(v) for k, v in times.items()}
    finally:
        heyoka.close()
    return results


def report(results):
    lines = [f"heyoka {results['heyoka']} in a subprocess, alternating with this process round by round; "
             f"medians of each round's median call.\n",
             "| case | target | taylor tol | error (m) | Propagator ms | propagate ms | impact=False ms | "
             "heyoka tol | heyoka error (m) | heyoka ms | Propagator / heyoka |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results["cases"]:
        lines.append(f"| {r['case']} | {r['target']:g} m | {r['tol']:.3g} | {r['error']:.3g} | "
                     f"{1e3 * r['propagator']:.4f} | {1e3 * r['propagate']:.4f} | {1e3 * r['no_impact']:.4f} | "
                     f"{r['heyoka_tol']:.3g} | {r['heyoka_error']:.3g} | {1e3 * r['heyoka']:.4f} | "
                     f"{r['propagator'] / r['heyoka']:.2f} |")
    o = results["overhead"]
    lines += ["", "A call over 1e-9 days (µs): " + ", ".join(f"{k} {1e6 * v:.1f}" for k, v in o.items()), "",
              "| case | every=60 ms | heyoka propagate_grid ms | ratio |", "|---|---|---|---|"]
    for r in results["grid"]:
        lines.append(f"| {r['case']} | {1e3 * r['every']:.4f} | {1e3 * r['heyoka_grid']:.4f} | "
                     f"{r['every'] / r['heyoka_grid']:.2f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args()
    if not os.path.exists(ORACLE_PYTHON):
        print(f"heyoka's interpreter {ORACLE_PYTHON} is missing: nothing to compare with")
        return
    import warnings

    warnings.simplefilter("ignore", morvantic.EpochWarning)
    results = measure(args.quick)
    print(report(results))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
