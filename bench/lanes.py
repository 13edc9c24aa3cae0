"""Fleets in lanes: morvantic's Taylor runs in lanes against heyoka's batch mode, side by side,
and the fixed-step methods in lanes against themselves one at a time.

    python bench/lanes.py [--quick] [--json FILE] [--fixed-only | --taylor-only]

One core: 2,000 satellites for one day, final states, at the accuracy of 1 m and of 1 mm
(the largest error over a sample of the fleet against a run at the smallest tolerance), on
2,000 LEO satellites and on a mixed catalogue (LEO, MEO, GTO and GEO, 500 each). morvantic
runs ``propagate_many(..., method="taylor", output="final", workers=1)`` under the library's
model (point mass and J2 about z: epochs as plain day counts) and under the default (J2 about
the Earth's axis of date), in lanes of 1 (none), 4 and 8 (``morvantic._blocks.LANES``); heyoka
(``taylor_adaptive_batch``, point mass and J2 about z with the same constants) runs in a
subprocess of /work/oracle-venv's interpreter (``HEYOKA_PYTHON``), in batches of 4 and 8,
each batch's states and time reset on one compiled integrator. Each side times its own loop;
the two are timed round-robin in one run and reported as satellite-days per second and ratios,
and morvantic's lanes of 8 once more with ``impact=False`` (heyoka makes no impact check).
Each tool's tolerance is the largest of its grid that keeps the sample within the target.

All cores: 3,000 LEO satellites for one day with ``taylor`` (lanes; ``--cores-method rk1012``,
repeatable, for others), 15 threads against one, in each output mode, and 15 separate
processes of 200 satellites each against one process of all, started together.

Fixed steps: 2,000 LEO satellites for one day at 60-s steps, final states, one thread, with
``rk4``, ``verlet``, ``yoshida4`` and ``yoshida8`` in lanes of 1, 4 and 8, under both models,
round-robin, and the adaptive pairs ``rk45`` (tol 1e-6) and ``rk1012`` (tol 1e-9) the same way; each width's final states are checked to be the same bits. Prints markdown;
``--json`` writes the numbers.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HEYOKA_PYTHON = os.environ.get("HEYOKA_PYTHON", "/work/oracle-venv/bin/python")
DAY = 86400.0
TARGETS = (1.0, 1e-3)
SAMPLE = 40  # satellites whose error decides a tolerance
MU, J2, R = 3.986004418e14, 1.08263e-3, 6378137.0


def heyoka_worker():
    """Reads one JSON command a line and answers one: compiles and runs batch integrators."""
    import heyoka as hy

    hy.llvm_state.set_diskcache_enabled(False)
    x, y, z, vx, vy, vz = hy.make_vars("x", "y", "z", "vx", "vy", "vz")
    r2 = x * x + y * y + z * z
    k = 1.5 * ((MU * J2) * (R * R))
    p = r2 ** -1.5
    f = p / r2
    q = -MU * p + k * (5.0 * z * z / r2 - 1.0) * f
    system = [(x, vx), (y, vy), (z, vz), (vx, x * q), (vy, y * q), (vz, z * (q - 2.0 * k * f))]
    integrators = {}
    for line in sys.stdin:
        command = json.loads(line)
        key = (command["tol"], command["batch"])
        batch = command["batch"]
        if key not in integrators:
            integrators[key] = hy.taylor_adaptive_batch(system, np.zeros((6, batch)), tol=command["tol"])
        ta = integrators[key]
        states = np.array(command["states"], dtype=float).reshape(-1, 6)
        n = len(states)
        padded = np.concatenate([states, np.repeat(states[-1:], (-n) % batch, axis=0)])
        final = np.empty_like(padded)
        start = time.perf_counter()
        for b in range(0, len(padded), batch):
            ta.state[:] = padded[b:b + batch].T
            ta.set_time(0.0)
            ta.propagate_until(command["span"])
            final[b:b + batch] = ta.state.T
        seconds = time.perf_counter() - start
        print(json.dumps({"seconds": seconds, "final": final[:n].ravel().tolist()}), flush=True)


class Heyoka:
    def __init__(self):
        self.process = subprocess.Popen([HEYOKA_PYTHON, os.path.abspath(__file__), "--heyoka-worker"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, states, tol, batch):
        command = {"tol": tol, "batch": batch, "span": DAY, "states": np.asarray(states).ravel().tolist()}
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        return answer["seconds"], np.array(answer["final"]).reshape(-1, 6)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def catalogue(kind, n, seed=1):
    import morvantic

    rng = np.random.default_rng(seed)
    u = lambda lo, hi, m=n: rng.uniform(lo, hi, m)  # noqa: E731
    if kind == "leo":
        return morvantic.state_from_elements(u(6.7e6, 7.4e6), u(0.0, 0.01), u(0.0, 98.0), u(0, 360), u(0, 360),
                                             u(0, 360), degrees=True)
    m = n // 4
    parts = [
        catalogue("leo", m, seed),
        morvantic.state_from_elements(u(2.6e7, 2.7e7, m), u(0.0, 0.02, m), u(50.0, 60.0, m), u(0, 360, m),
                                      u(0, 360, m), u(0, 360, m), degrees=True),
        morvantic.state_from_elements(u(2.4e7, 2.45e7, m), u(0.72, 0.73, m), u(0.0, 28.0, m), u(0, 360, m),
                                      u(0, 360, m), u(0, 360, m), degrees=True),
        morvantic.state_from_elements(u(4.2164e7, 4.2166e7, n - 3 * m), u(0.0, 0.001, n - 3 * m),
                                      u(0.0, 0.1, n - 3 * m), u(0, 360, n - 3 * m), u(0, 360, n - 3 * m),
                                      u(0, 360, n - 3 * m), degrees=True),
    ]
    return np.concatenate(parts)


# The library's model where the epochs are plain day counts; the default on a real date.
STARTS = {"J2 about z": 0.0, "J2 about the Earth's axis": 2460000.5}


def morvantic_run(states, tol, lanes, start, workers=1, method="taylor", **options):
    import morvantic
    from morvantic import _blocks

    _blocks.LANES = lanes
    if "every" not in options:  # final states, as heyoka gives them, unless asked otherwise
        options.setdefault("output", "final")
    begin = time.perf_counter()
    trajectories = morvantic.propagate_many(states, start, start + 1.0, method=method, tol=tol,
                                            workers=workers, **options)
    seconds = time.perf_counter() - begin
    return seconds, np.array([t.y[-1] for t in trajectories])


def largest_error(final, reference):
    return float(np.linalg.norm(final[:, :3] - reference[:, :3], axis=1).max())


def pick_tol(grid, error_of, target):
    """The largest tolerance of ``grid`` (largest first) whose error is within ``target``."""
    for tol in grid:
        if error_of(tol) <= target:
            return tol
    return grid[-1]


def one_core(heyoka, quick):
    n = 400 if quick else 2000
    rounds = 2 if quick else 5
    morvantic_grid = [10.0 ** (-k / 8) for k in range(7 * 8, 14 * 8 + 1)]
    heyoka_grid = [10.0 ** (-k / 2) for k in range(2 * 6, 2 * 14 + 1)]
    rows = []
    for fleet in ("leo", "mixed"):
        states = catalogue(fleet, n)
        sample = states[:: max(1, n // SAMPLE)][:SAMPLE]
        for model, start in STARTS.items():
            reference = morvantic_run(sample, 2.0 ** -53, 1, start)[1]
            heyoka_errors = {}

            def heyoka_error(tol):
                if tol not in heyoka_errors:
                    heyoka_errors[tol] = largest_error(heyoka.run(sample, tol, 4)[1], reference)
                return heyoka_errors[tol]

            for target in TARGETS:
                tol = pick_tol(morvantic_grid, lambda t: largest_error(morvantic_run(sample, t, 1, start)[1],
                                                                       reference), target)
                # heyoka's model is J2 about z: its accuracy is measured against that model's reference.
                htol = pick_tol(heyoka_grid, heyoka_error, target) if start == 0.0 else None
                times = {}
                for _ in range(rounds):
                    for lanes in (1, 4, 8):
                        times.setdefault(f"morvantic {lanes}", []).append(morvantic_run(states, tol, lanes, start)[0])
                    # heyoka looks for no impact: the same work without morvantic's check on each step.
                    times.setdefault("morvantic 8 no impact", []).append(
                        morvantic_run(states, tol, 8, start, impact=False)[0])
                    if htol is not None:
                        for batch in (4, 8):
                            times.setdefault(f"heyoka {batch}", []).append(heyoka.run(states, htol, batch)[0])
                rate = {name: n / statistics.median(values) for name, values in times.items()}
                row = {"fleet": fleet, "model": model, "target": target, "tol": tol, "heyoka_tol": htol,
                       "rate": rate, "count": n,
                       "error": largest_error(morvantic_run(sample, tol, 8, start)[1], reference),
                       "heyoka_error": heyoka_errors.get(htol)}
                rows.append(row)
                print(json.dumps(row), file=sys.stderr)
    return rows


FIXED_METHODS = ("rk4", "verlet", "yoshida4", "yoshida8")
FIXED_STEP = 60.0
# The adaptive Runge-Kutta pairs in lanes too, at tolerances that keep a LEO day short.
ADAPTIVE_PAIRS = (("rk45", 1e-6), ("rk1012", 1e-9))


def fixed_step(quick):
    """The fixed-step methods and the adaptive Runge-Kutta pairs in lanes of 1, 4 and 8: 2,000 LEO
    satellites for one day (fixed steps of 60 s), final states, one thread, under each model."""
    import morvantic
    from morvantic import _blocks

    n = 400 if quick else 2000
    rounds = 2 if quick else 3
    states = catalogue("leo", n)
    rows = []
    runs = [(m, {"step": FIXED_STEP}) for m in FIXED_METHODS] + [(m, {"tol": tol}) for m, tol in ADAPTIVE_PAIRS]
    for method, options in runs:
        for model, start in STARTS.items():
            times, finals = {}, {}
            for _ in range(rounds):
                for lanes in (1, 4, 8):
                    _blocks.LANES = lanes
                    begin = time.perf_counter()
                    got = morvantic.propagate_many(states, start, start + 1.0, method=method, output="final",
                                                   workers=1, **options)
                    times.setdefault(lanes, []).append(time.perf_counter() - begin)
                    finals[lanes] = np.array([t.y[-1] for t in got])
            row = {"method": method, **options, "model": model, "count": n,
                   "rate": {lanes: n / statistics.median(v) for lanes, v in times.items()},
                   "same_bits": all(finals[k].tobytes() == finals[1].tobytes() for k in (4, 8))}
            rows.append(row)
            print(json.dumps(row), file=sys.stderr)
    return rows


def fixed_markdown(rows):
    lines = ["| method | model | lanes 1 | lanes 4 | lanes 8 | 4 / 1 | 8 / 1 | same bits |",
             "|---|---|---|---|---|---|---|---|"]
    for row in rows:
        r = row["rate"]
        method = row["method"] + (f" tol {row['tol']:g}" if "tol" in row else "")
        lines.append(f"| {method} | {row['model']} | {r[1]:,.0f} | {r[4]:,.0f} | {r[8]:,.0f} | "
                     f"{r[4] / r[1]:.2f} | {r[8] / r[1]:.2f} | {'yes' if row['same_bits'] else 'NO'} |")
    return "\n".join(lines + ["", "(satellite-days per second, one thread)"])


def all_cores(quick, method="taylor"):
    import morvantic  # noqa: F401

    n = 600 if quick else 3000
    threads = min(15, os.cpu_count() or 1)
    states = catalogue("leo", n, seed=2)
    tol = 1.78e-9 if method == "taylor" else 1e-9
    rows = []
    for output in ({"output": "final"}, {"every": 60.0}, {"output": "points"}):
        one = statistics.median(morvantic_run(states, tol, 0, 2460000.5, method=method, **output)[0]
                                for _ in range(3))
        many = statistics.median(morvantic_run(states, tol, 0, 2460000.5, workers=threads, method=method,
                                               **output)[0] for _ in range(3))
        rows.append({"output": output, "method": method, "one": one, "many": many, "threads": threads,
                     "efficiency": one / (threads * many)})
        print(json.dumps(rows[-1]), file=sys.stderr)
    # Separate processes, each a share of the fleet, started together after their imports.
    share = n // threads
    code = ("import sys, time, numpy as np; sys.path.insert(0, %r); import lanes; "
            "s = lanes.catalogue('leo', %d, seed=2)[%%d * %d:(%%d + 1) * %d]; lanes.morvantic_run(s[:8], %r, 0, "
            "2460000.5, method=%r); sys.stdin.readline(); t = time.perf_counter(); lanes.morvantic_run(s, %r, 0, "
            "2460000.5, method=%r, output='final'); print(time.perf_counter() - t)") % (
                os.path.dirname(os.path.abspath(__file__)), n, share, share, tol, method, tol, method)
    processes = [subprocess.Popen([sys.executable, "-c", code % (k, k)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
                 for k in range(threads)]
    time.sleep(8.0)  # the imports
    for p in processes:
        p.stdin.write("\n")
        p.stdin.flush()
    elapsed = [float(p.communicate()[0]) for p in processes]
    one = rows[0]["one"] * share * threads / n
    rows.append({"output": "final, separate processes", "method": method, "one": one, "many": max(elapsed), "threads": threads,
                 "efficiency": one / (threads * max(elapsed))})
    return rows


def markdown(one, cores):
    lines = ["| fleet | model | target | morvantic tol | heyoka tol | morvantic lanes 1 | lanes 4 | lanes 8 | "
             "heyoka batch 4 | batch 8 | 4 / heyoka 4 | 8 / heyoka 8 | lanes 8 impact=False | that / heyoka 8 |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in one:
        r = row["rate"]
        cells = [row["fleet"], row["model"], f"{row['target']:g} m", f"{row['tol']:.3g}",
                 f"{row['heyoka_tol']:.3g}" if row["heyoka_tol"] else "-"]
        cells += [f"{r[f'morvantic {k}']:,.0f}" for k in (1, 4, 8)]
        quiet = r["morvantic 8 no impact"]
        if "heyoka 4" in r:
            cells += [f"{r['heyoka 4']:,.0f}", f"{r['heyoka 8']:,.0f}", f"{r['morvantic 4'] / r['heyoka 4']:.2f}",
                      f"{r['morvantic 8'] / r['heyoka 8']:.2f}", f"{quiet:,.0f}", f"{quiet / r['heyoka 8']:.2f}"]
        else:
            cells += ["-", "-", "-", "-", f"{quiet:,.0f}", "-"]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "(satellite-days per second, one thread)", "",
              "| method | output | one thread (s) | all threads (s) | threads | efficiency |",
              "|---|---|---|---|---|---|"]
    for row in cores:
        lines.append(f"| {row.get('method', 'taylor')} | {row['output']} | {row['one']:.3f} | {row['many']:.4f} | "
                     f"{row['threads']} | {row['efficiency']:.2f} |")
    return "\n".join(lines)


def main():
    if "--heyoka-worker" in sys.argv:
        heyoka_worker()
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--skip-cores", action="store_true")
    parser.add_argument("--cores-only", action="store_true")
    parser.add_argument("--cores-method", action="append", help="methods of the all-cores runs (default taylor)")
    parser.add_argument("--fixed-only", action="store_true", help="only the fixed-step methods in lanes")
    parser.add_argument("--taylor-only", action="store_true", help="only the Taylor runs against heyoka")
    args = parser.parse_args()
    if args.fixed_only:
        rows = fixed_step(args.quick)
        print(fixed_markdown(rows))
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"fixed_step": rows}, out, indent=1)
        return
    one = []
    if not args.cores_only:
        heyoka = Heyoka()
        try:
            one = one_core(heyoka, args.quick)
        finally:
            heyoka.close()
    cores = [] if args.skip_cores or args.taylor_only else [
        row for method in args.cores_method or ["taylor"] for row in all_cores(args.quick, method)]
    fixed = [] if args.cores_only or args.taylor_only else fixed_step(args.quick)
    print(markdown(one, cores))
    if fixed:
        print()
        print(fixed_markdown(fixed))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"one_core": one, "all_cores": cores, "fixed_step": fixed}, out, indent=1)


if __name__ == "__main__":
    main()
