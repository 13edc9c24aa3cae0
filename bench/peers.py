"""Work against precision: morvantic and what users would pick instead, on one force model.

Three one-day workloads (ISS-like LEO, sun-synchronous 700 km, Molniya). Every tool runs
point-mass + J2 gravity with the library's constants; the error of a run is the distance of
its final position from a reference run. For each tool a scan over its step or tolerance
gives one work-precision curve, and a log bisection between the last setting that misses
1 m (or 1 mm) and the first that reaches it gives the cheapest setting at that error. Those
settings are then timed side by side, round-robin, and reported as ratios.

    python bench/peers.py [--quick] [--plots DIR] [--json FILE]

Optional peers (scipy, numba, heyoka, matplotlib) are skipped when they are not installed.
"""

import argparse
import json
import math
import os
import platform
import statistics
import sys
import time

import numpy as np

import morvantic
from morvantic import EARTH_J2, EARTH_MU, EARTH_RADIUS

DAY = 86400.0
J2_PRODUCT = (EARTH_MU * EARTH_J2) * (EARTH_RADIUS * EARTH_RADIUS)
TARGETS = (1.0, 1e-3)  # final-position error, metres

# (a m, e, i deg, raan deg, argp deg, nu deg)
WORKLOADS = {
    "leo_iss": ("ISS-like LEO (400 km, i 51.64 deg)", (6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0)),
    "sso_700": ("sun-synchronous 700 km (i 98.19 deg)", (7078137.0, 0.001, 98.19, 120.0, 90.0, 0.0)),
    "molniya": ("Molniya (e 0.74, i 63.4 deg)", (26554000.0, 0.74, 63.4, 60.0, 270.0, 0.0)),
}


def workload_state(name):
    return morvantic.state_from_elements(*WORKLOADS[name][1], degrees=True)


# --- machine and timing ---------------------------------------------------------------------


def command(description, measure, markdown, quick_help, serialisable=lambda results: results, argv=None):
    """What a benchmark's command line does: --quick and --json, the machine, the table."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--json", help="write the raw results here")
    args = parser.parse_args(argv)
    where = machine()
    results = measure(args.quick)
    print(f"{where['cpu']}, {where['cores']} cores, load average {where['load_average'][0]:.2f}\n")
    print(markdown(results, args.quick))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": where, "results": serialisable(results)}, f, indent=1, default=str)
    return results


def machine():
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    except OSError:
        model = platform.processor() or "?"
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    versions = {"python": platform.python_version(), "numpy": np.__version__}
    for name in ("scipy", "numba", "heyoka", "matplotlib"):
        module = optional(name)
        if module is not None:
            versions[name] = module.__version__
    return {"cpu": model, "cores": cores, "logical_cpus": os.cpu_count(), "os": platform.platform(),
            "load_average": os.getloadavg(), "versions": versions}


def optional(name):
    """The module ``name`` (dotted names too), or None when it is not installed."""
    try:
        return __import__(name, fromlist=["_"])
    except ImportError:
        return None


def seconds_per_call(run, repeats, min_batch=0.02):
    """Median over ``repeats`` batches of the time of one call; a batch lasts >= min_batch s."""
    start = time.perf_counter()
    run()
    first = time.perf_counter() - start
    batch = max(1, int(min_batch / max(first, 1e-9)))
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(batch):
            run()
        samples.append((time.perf_counter() - start) / batch)
    return statistics.median(samples)


def side_by_side(runs, repeats, min_batch=0.02):
    """Median time per call of each of ``runs`` (name -> callable), timed round-robin."""
    batches = {}
    for name, run in runs.items():
        start = time.perf_counter()
        run()
        batches[name] = max(1, int(min_batch / max(time.perf_counter() - start, 1e-9)))
    samples = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            for _ in range(batches[name]):
                run()
            samples[name].append((time.perf_counter() - start) / batches[name])
    return {name: statistics.median(values) for name, values in samples.items()}


# --- the tools --------------------------------------------------------------------------------
# A tool maps a setting to a callable that propagates the workload for one day and returns the
# final position. ``grid`` lists settings from cheap to dear; ``between`` gives the log-midpoint
# of two settings (an integer step count for the fixed-step tools).


class Tool:
    def __init__(self, name, setting_name, make, grid, integer=False, slow=False):
        self.name, self.setting_name, self.make, self.grid = name, setting_name, make, grid
        self.integer, self.slow = integer, slow

    def between(self, a, b):
        if self.integer:
            middle = int(round(math.sqrt(a * b)))
            return middle if middle not in (a, b) else None
        return math.sqrt(a * b)

    def describe(self, setting):
        if self.integer:
            return f"step {DAY / setting:.4g} s"
        return f"{self.setting_name} {setting:.3g}"


def morvantic_tools(state, quick):
    per_decade = 2 if quick else 4

    def tolerances(top, bottom):
        return [10.0 ** (-k / per_decade) for k in range(round(-math.log10(top) * per_decade),
                                                          round(-math.log10(bottom) * per_decade) + 1)]

    def adaptive(method):
        def make(tol):
            return lambda: morvantic.propagate(state, 0.0, 1.0, method=method, step=60.0, tol=tol).y[-1, :3]
        return make

    def taylor(tol):  # its default step, the largest it takes
        return lambda: morvantic.propagate(state, 0.0, 1.0, method="taylor", tol=tol).y[-1, :3]

    def fixed(method):
        def make(steps):
            return lambda: morvantic.propagate(state, 0.0, 1.0, method=method, step=DAY / steps, tol=1.0).y[-1, :3]
        return make

    return [
        Tool("morvantic rk1012", "tol", adaptive("rk1012"), tolerances(1e3, 1e-11)),
        Tool("morvantic taylor", "tol", taylor, tolerances(1e3, 1e-14)),  # Molniya needs about 5e-13 for 1 mm
        Tool("morvantic rk45", "tol", adaptive("rk45"), tolerances(1e1, 1e-12)),
        Tool("morvantic yoshida8", "step", fixed("yoshida8"), step_counts(quick, 144, 2e5), integer=True),
        Tool("morvantic rk4", "step", fixed("rk4"), step_counts(quick, 288, 1e6), integer=True),
    ]


def step_counts(quick, first, last):
    ratio = 2.0 ** (0.5 if quick else 0.25)
    counts, n = [], float(first)
    while n <= last:
        if not counts or round(n) != counts[-1]:
            counts.append(round(n))
        n *= ratio
    return counts


def numpy_rhs(t, s):
    position = s[:3]
    r2 = (position[0] * position[0] + position[1] * position[1]) + position[2] * position[2]
    r = np.sqrt(r2)
    k = -EARTH_MU / (r2 * r)
    f = (J2_PRODUCT / (r2 * r2)) * 1.5
    shape = (5.0 * position[2] * position[2]) / r2 - np.array([1.0, 1.0, 3.0])
    out = np.empty(6)
    out[:3] = s[3:]
    out[3:] = k * position + ((position / r) * shape) * f
    return out


def scipy_tools(state, quick):
    integrate = optional("scipy.integrate")
    if integrate is None:
        return []
    per_decade = 1 if quick else 2
    y0 = np.array(state, dtype=float)

    def make_for(method):
        def make(rtol):
            def run():
                result = integrate.solve_ivp(numpy_rhs, (0.0, DAY), y0, method=method, rtol=rtol, atol=rtol)
                return result.y[:3, -1]
            return run
        return make

    rtols = [10.0 ** (-k / per_decade) for k in range(3 * per_decade, 13 * per_decade + 1)]
    return [Tool("scipy DOP853", "rtol", make_for("DOP853"), rtols, slow=True),
            Tool("scipy RK45", "rtol", make_for("RK45"), rtols, slow=True)]


_numba_rk4 = None


def numba_rk4():
    """Classic RK4 over the same right-hand side, storing every point, compiled with numba."""
    global _numba_rk4
    if _numba_rk4 is not None:
        return _numba_rk4
    numba = optional("numba")
    if numba is None:
        return None
    mu, j2 = EARTH_MU, J2_PRODUCT

    @numba.njit(cache=False, fastmath=False)
    def rhs(s, out):
        x, y, z = s[0], s[1], s[2]
        r2 = (x * x + y * y) + z * z
        r = math.sqrt(r2)
        k = -mu / (r2 * r)
        f = (j2 / (r2 * r2)) * 1.5
        q = (5.0 * z * z) / r2
        out[0], out[1], out[2] = s[3], s[4], s[5]
        out[3] = k * x + ((x / r) * (q - 1.0)) * f
        out[4] = k * y + ((y / r) * (q - 1.0)) * f
        out[5] = k * z + ((z / r) * (q - 3.0)) * f

    @numba.njit(cache=False, fastmath=False)
    def propagate(y0, span, steps):
        h = span / steps
        t = np.empty(steps + 1)
        ys = np.empty((steps + 1, 6))
        ys[0] = y0
        t[0] = 0.0
        k1, k2, k3, k4, z = np.empty(6), np.empty(6), np.empty(6), np.empty(6), np.empty(6)
        for n in range(steps):
            y = ys[n]
            rhs(y, k1)
            for i in range(6):
                z[i] = y[i] + 0.5 * h * k1[i]
            rhs(z, k2)
            for i in range(6):
                z[i] = y[i] + 0.5 * h * k2[i]
            rhs(z, k3)
            for i in range(6):
                z[i] = y[i] + h * k3[i]
            rhs(z, k4)
            for i in range(6):
                ys[n + 1, i] = y[i] + (h / 6.0) * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i])
            t[n + 1] = (n + 1) * h
        return t, ys

    propagate(np.array([7e6, 0.0, 0.0, 0.0, 7546.0, 0.0]), 60.0, 2)  # compile outside the timings
    _numba_rk4 = propagate
    return propagate


def numba_tools(state, quick):
    propagate = numba_rk4()
    if propagate is None:
        return []
    y0 = np.array(state, dtype=float)
    return [Tool("numba RK4", "step", lambda n: (lambda: propagate(y0, DAY, n)[1][-1, :3]),
                 step_counts(quick, 288, 1e6), integer=True)]


_heyoka_system = None


def heyoka_system():
    global _heyoka_system
    if _heyoka_system is None:
        hy = optional("heyoka")
        if hy is None:
            return None
        made = {"hy": hy, "mu": EARTH_MU, "j2r2": J2_PRODUCT}
        exec(HEYOKA_SYSTEM, made)
        _heyoka_system = (hy, made["system"])
    return _heyoka_system


# heyoka's equations of point mass + J2 about z, as text: an interpreter without morvantic (the
# oracles') builds them from ``hy``, ``mu`` and ``j2r2`` alike.
HEYOKA_SYSTEM = """
x, y, z, vx, vy, vz = hy.make_vars("x", "y", "z", "vx", "vy", "vz")
r2 = (x * x + y * y) + z * z
r = hy.sqrt(r2)
k = -mu / (r2 * r)
f = (j2r2 / (r2 * r2)) * 1.5
q = (5.0 * z * z) / r2
system = [(x, vx), (y, vy), (z, vz), (vx, k * x + ((x / r) * (q - 1.0)) * f),
          (vy, k * y + ((y / r) * (q - 1.0)) * f), (vz, k * z + ((z / r) * (q - 3.0)) * f)]
"""


def heyoka_final(state, tol, fp_type=float):
    hy, system = heyoka_system()
    ta = hy.taylor_adaptive(system, np.array(state, dtype=fp_type), tol=fp_type(tol), fp_type=fp_type)
    ta.propagate_until(fp_type(DAY))
    return np.array(ta.state[:3], dtype=np.longdouble)


def heyoka_tools(state, quick):
    if heyoka_system() is None:
        return []
    hy, system = heyoka_system()
    y0 = np.array(state, dtype=float)
    per_decade = 1 if quick else 2
    built = {}

    def make(tol):
        # The integrator (its JIT compilation) is built once per tolerance, outside the timing;
        # each timed call resets it and propagates, as a user reusing one integrator would.
        if tol not in built:
            start = time.perf_counter()
            built[tol] = hy.taylor_adaptive(system, y0, tol=tol)
            build_seconds[tol] = time.perf_counter() - start
        ta = built[tol]

        def run():
            ta.time = 0.0
            ta.state[:] = y0
            ta.propagate_until(DAY)
            return ta.state[:3].copy()
        return run

    build_seconds = {}
    tool = Tool("heyoka", "tol", make, [10.0 ** (-k / per_decade) for k in range(2 * per_decade, 16 * per_decade + 1)])
    tool.build_seconds = build_seconds
    return [tool]


# --- reference, scan, refinement --------------------------------------------------------------


def reference(state, quick):
    """The reference final position and the agreement of independent runs at tight settings."""
    runs = {}
    runs["morvantic rk1012 tol 1e-12"] = np.array(
        morvantic.propagate(state, 0.0, 1.0, method="rk1012", step=60.0, tol=1e-12).y[-1, :3], dtype=np.longdouble)
    if heyoka_system() is not None:
        runs["heyoka long double tol 1e-19"] = heyoka_final(state, 1e-19, np.longdouble)
        runs["heyoka double tol 1e-16"] = heyoka_final(state, 1e-16)
        name = "heyoka long double tol 1e-19"
    else:
        name = "morvantic rk1012 tol 1e-12"
    if not quick or heyoka_system() is None:
        integrate = optional("scipy.integrate")
        if integrate is not None:
            result = integrate.solve_ivp(numpy_rhs, (0.0, DAY), np.array(state, dtype=float), method="DOP853",
                                         rtol=1e-13, atol=1e-9)
            runs["scipy DOP853 rtol 1e-13"] = np.array(result.y[:3, -1], dtype=np.longdouble)
    agreement = {other: float(np.linalg.norm(runs[other] - runs[name])) for other in runs if other != name}
    return name, runs[name], agreement


def error_of(run, ref):
    return float(np.linalg.norm(np.asarray(run(), dtype=np.longdouble) - ref))


def scan(tool, ref, quick, budget):
    """Errors and times over the tool's grid, from cheap to dear, until it is well past 1 mm."""
    points = []
    below = 0
    for setting in tool.grid:
        run = tool.make(setting)
        start = time.perf_counter()
        error = error_of(run, ref)
        once = time.perf_counter() - start
        repeats = 1 if (quick or once > 1.0) else 3
        seconds = once if (tool.slow and once > 0.5) else seconds_per_call(run, repeats, 0.005 if quick else 0.02)
        points.append({"setting": setting, "error": error, "seconds": seconds})
        below = below + 1 if error < 0.1 * TARGETS[-1] else 0
        if below >= 2 or once > budget:
            break
    return points


def refine(tool, points, ref, target, iterations):
    """The cheapest setting reaching ``target``: log bisection from the first grid point that does."""
    passing = next((i for i, p in enumerate(points) if p["error"] <= target), None)
    if passing is None:
        return None
    good = points[passing]
    if passing == 0:
        return dict(good)
    bad = points[passing - 1]["setting"]
    good_setting, good_error = good["setting"], good["error"]
    for _ in range(iterations):
        middle = tool.between(bad, good_setting)
        if middle is None:
            break
        error = error_of(tool.make(middle), ref)
        if error <= target:
            good_setting, good_error = middle, error
        else:
            bad = middle
    return {"setting": good_setting, "error": good_error}


def run_workload(name, quick, plot_dir):
    state = workload_state(name)
    ref_name, ref, agreement = reference(state, quick)
    tools = morvantic_tools(state, quick) + scipy_tools(state, quick) + numba_tools(state, quick) + heyoka_tools(
        state, quick)
    budget = 0.3 if quick else 20.0
    curves = {tool.name: scan(tool, ref, quick, budget) for tool in tools}
    chosen = {}
    for target in TARGETS:
        picks = {}
        for tool in tools:
            pick = refine(tool, curves[tool.name], ref, target, 2 if quick else 6)
            if pick is not None:
                pick["run"] = tool.make(pick["setting"])
                pick["describe"] = tool.describe(pick["setting"])
                picks[tool.name] = pick
        times = side_by_side({tool: pick["run"] for tool, pick in picks.items()}, 3 if quick else 9,
                             0.005 if quick else 0.05)
        for tool, pick in picks.items():
            pick["seconds"] = times[tool]
            del pick["run"]
        chosen[target] = picks
    heyoka_build = next((getattr(t, "build_seconds", None) for t in tools if t.name == "heyoka"), None)
    result = {"workload": name, "label": WORKLOADS[name][0], "state": list(map(float, state)),
              "reference": ref_name, "agreement": agreement, "curves": curves,
              "chosen": {str(k): v for k, v in chosen.items()},
              "heyoka_build_seconds": max(heyoka_build.values()) if heyoka_build else None,
              "missing": [t for t in ("scipy", "numba", "heyoka", "matplotlib") if optional(t) is None]}
    if plot_dir:
        result["plot"] = plot(result, plot_dir)
    return result


# --- output -----------------------------------------------------------------------------------


def plot(result, directory):
    matplotlib = optional("matplotlib")
    if matplotlib is None:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9.5, 5.5))
    styles = {"morvantic": "-", "scipy": "--", "numba": ":", "heyoka": "-."}
    for tool, points in result["curves"].items():
        points = [p for p in points if p["error"] > 0]
        marker = "o" if tool.startswith("morvantic") else "s"
        ax.loglog([p["seconds"] for p in points], [max(p["error"], 1e-9) for p in points],
                  styles[tool.split()[0]], marker=marker, markersize=3.5, label=tool,
                  linewidth=2.2 if tool.startswith("morvantic") else 1.4)
    left = ax.get_xlim()[0]
    for target in TARGETS:
        ax.axhline(target, color="grey", linewidth=0.8)
        ax.text(left * 1.1, target * 1.3, "1 m" if target == 1.0 else "1 mm", color="grey")
    ax.set_xlabel("time per one-day propagation (s), median")
    ax.set_ylabel("final-position error (m)")
    ax.set_title(f"{result['label']}: error against time")
    ax.grid(True, which="major", alpha=0.4)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, f"wp_{result['workload']}.png")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def table(results):
    """Markdown: the chosen settings, their errors and times, and the ratios to morvantic's best."""
    lines = []
    for result in results:
        lines.append(f"### {result['label']}\n")
        if result["agreement"]:
            lines.append(f"Reference: {result['reference']}; agreement of independent runs with it: " + ", ".join(
                f"{name} {distance:.2g} m" for name, distance in result["agreement"].items()) + ".\n")
        else:
            lines.append(f"Reference: {result['reference']}, unchecked: no independent integrator is installed.\n")
        for target in TARGETS:
            picks = result["chosen"][str(target)]
            ours = {k: v for k, v in picks.items() if k.startswith("morvantic")}
            best = min(ours, key=lambda k: ours[k]["seconds"]) if ours else None
            lines.append(f"Final error at most {'1 m' if target == 1.0 else '1 mm'} "
                         f"(ratio = time / time of the fastest morvantic method, {best}):\n")
            lines.append("| tool | setting | error (m) | time (ms) | ratio |")
            lines.append("|---|---|---|---|---|")
            for tool, pick in sorted(picks.items(), key=lambda kv: kv[1]["seconds"]):
                ratio = pick["seconds"] / picks[best]["seconds"] if best else float("nan")
                lines.append(f"| {tool} | {pick['describe']} | {pick['error']:.3g} | {1e3 * pick['seconds']:.4g} | "
                             f"{ratio:.3g} |")
            unreached = [t for t in result["curves"] if t not in picks]
            if unreached:
                lines.append("\nNot reached within the scan: " + ", ".join(
                    f"{t} (best {min(p['error'] for p in result['curves'][t]):.2g} m)" for t in unreached))
            lines.append("")
        if result.get("heyoka_build_seconds") is not None:
            lines.append(f"heyoka's integrator construction (JIT), paid once per tolerance and not in the times "
                         f"above: up to {result['heyoka_build_seconds']:.3g} s.\n")
        if result["missing"]:
            lines.append("Not installed, left out: " + ", ".join(result["missing"]) + ".\n")
    return "\n".join(lines)


def targets(results):
    """The issue's peer targets, each with its numbers."""
    lines = []
    for result in results:
        label = result["label"]
        for target in TARGETS:
            picks = result["chosen"][str(target)]
            ours = {k: v for k, v in picks.items() if k.startswith("morvantic")}
            if not ours:
                continue
            best_name = min(ours, key=lambda k: ours[k]["seconds"])
            best = ours[best_name]["seconds"]
            accuracy = "1 m" if target == 1.0 else "1 mm"
            if target == 1e-3 and "scipy DOP853" in picks:
                ratio = picks["scipy DOP853"]["seconds"] / best
                lines.append(f"- {label}, {accuracy}: {ratio:.0f}x faster than scipy DOP853 (target >= 100x): "
                             f"{'met' if ratio >= 100 else 'NOT met'}")
            if "numba RK4" in picks:
                ratio = picks["numba RK4"]["seconds"] / best
                lines.append(f"- {label}, {accuracy}: {ratio:.3g}x faster than numba RK4 (target > 1): "
                             f"{'met' if ratio > 1 else 'NOT met'}")
            if "heyoka" in picks:
                ratio = picks["heyoka"]["seconds"] / best
                lines.append(f"- {label}, {accuracy}: heyoka time / morvantic time = {ratio:.3g} "
                             f"({'morvantic faster' if ratio > 1 else 'heyoka faster'}; goal >= 1)")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one workload, coarse scans, few repeats")
    parser.add_argument("--plots", default=os.path.dirname(os.path.abspath(__file__)),
                        help="directory for the PNG plots ('' for none)")
    parser.add_argument("--json", help="write the raw results here")
    parser.add_argument("--workloads", nargs="*", default=None, choices=list(WORKLOADS))
    args = parser.parse_args(argv)
    names = args.workloads or (["leo_iss"] if args.quick else list(WORKLOADS))
    results = []
    for name in names:
        start = time.perf_counter()
        results.append(run_workload(name, args.quick, args.plots))
        print(f"[{name}: {time.perf_counter() - start:.1f} s]", file=sys.stderr)
    print(table(results))
    print(targets(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": machine(), "results": results}, f, indent=1)
    return results


if __name__ == "__main__":
    main()
