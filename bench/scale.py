"""Scale: propagate_many over satellites x cores, time against span, bytes kept per point.

    python bench/scale.py [--quick] [--json FILE]

Every satellite is a one-day LEO propagation with the package defaults (rk1012, tol 1e-9,
first step 60 s). Parallel efficiency on p workers is T(1) / (p T(p)), with p no more than the satellites.
"""

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

import morvantic

from peers import machine, side_by_side

METHOD = {"method": "rk1012", "tol": 1e-9, "step": 60.0}


def leo_shell(count):
    """``count`` ISS-like orbits spread over node and anomaly, so no two run the same steps."""
    k = np.arange(count)
    return morvantic.state_from_elements(6778137.0, 0.0005, 51.64, (k * 137.508) % 360.0, 40.0,
                                         (k * 97.3) % 360.0, degrees=True)


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def time_many(states, workers, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        morvantic.propagate_many(states, 0.0, 1.0, workers=workers, **METHOD)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def scaling(counts, worker_counts, quick):
    rows = []
    for count in counts:
        states = leo_shell(count)
        steps = sum(t.steps for t in morvantic.propagate_many(states[: min(count, 100)], 0.0, 1.0, **METHOD))
        steps_per_satellite = steps / min(count, 100)
        repeats = 1 if (quick or count >= 10000) else 3
        base = None
        for workers in worker_counts:
            seconds = time_many(states, workers, repeats)
            base = seconds if base is None else base
            rows.append({"satellites": count, "workers": workers, "seconds": seconds,
                         "satellites_per_second": count / seconds,
                         "steps_per_second": count * steps_per_satellite / seconds,
                         "efficiency": base / (min(workers, count) * seconds)})
    return rows


def _hardware_worker(states, go, results):
    for state in states[:5]:  # warm the fresh process's heap and caches
        morvantic.propagate(state, 0.0, 1.0, **METHOD)
    go.wait()
    start = time.perf_counter()
    for state in states:
        morvantic.propagate(state, 0.0, 1.0, **METHOD)
    results.put(time.perf_counter() - start)


def hardware_ceiling(worker_counts, per_worker, repeats):
    """The same work in p separate processes at once (no shared interpreter, heap or pool):
    T(1) / max T(p) is what the machine itself allows; threads cannot do better."""
    import multiprocessing

    context = multiprocessing.get_context("fork")
    states = [list(map(float, s)) for s in leo_shell(per_worker)]
    rows, base = [], None
    for workers in worker_counts:
        samples = []
        for _ in range(repeats):
            go, results = context.Event(), context.Queue()
            processes = [context.Process(target=_hardware_worker, args=(states, go, results)) for _ in range(workers)]
            for process in processes:
                process.start()
            time.sleep(0.2)
            go.set()
            samples.append(max(results.get() for _ in processes))
            for process in processes:
                process.join()
        seconds = statistics.median(samples)
        base = seconds if base is None else base
        rows.append({"workers": workers, "seconds": seconds, "efficiency": base / seconds})
    return rows


def retained_bytes(array):
    """Bytes held by the buffer under ``array`` (following its bases to the owner)."""
    owner = array
    while isinstance(owner, np.ndarray) and owner.base is not None:
        owner = owner.base
    if isinstance(owner, np.ndarray):
        return owner.nbytes
    return memoryview(owner).nbytes


def span_growth(spans, quick):
    """Time of one propagation against its span, the spans timed round-robin so that a change
    in the machine's load falls on all of them alike."""
    state = leo_shell(1)[0]
    rows = []
    for method, options in (("rk1012", {"tol": 1e-9, "step": 60.0}), ("yoshida8", {"step": 60.0})):
        runs = {days: (lambda days=days: morvantic.propagate(state, 0.0, float(days), method=method, **options))
                for days in spans}
        times = side_by_side(runs, 3 if quick else 15, 0.01 if quick else 0.1)
        slope = np.polyfit(np.log(spans), np.log([times[d] for d in spans]), 1)[0]
        for days in spans:
            trajectory = runs[days]()
            kept = sum(retained_bytes(a) for a in (trajectory.t, trajectory.jd, trajectory.y))
            rows.append({"method": method, "days": days, "seconds": times[days], "points": len(trajectory),
                         "seconds_per_day_ratio": (times[days] / days) / times[spans[0]], "slope": slope,
                         "bytes_per_point": kept / len(trajectory)})
    return rows


def markdown(result):
    lines = [f"propagate_many, one-day LEO per satellite ({METHOD['method']}, tol {METHOD['tol']}, first step "
             f"{METHOD['step']} s); {result['cores']} cores available, load average before "
             f"{result['load_before'][0]:.2f}, after {result['load_after'][0]:.2f}.\n",
             "| satellites | workers | time (s) | satellites/s | steps/s | efficiency |", "|---|---|---|---|---|---|"]
    for row in result["scaling"]:
        lines.append(f"| {row['satellites']} | {row['workers']} | {row['seconds']:.4g} | "
                     f"{row['satellites_per_second']:.4g} | {row['steps_per_second']:.3g} | {row['efficiency']:.2f} |")
    lines += ["", f"The machine's own ceiling: {result['ceiling_per_worker']} satellites in each of p separate "
              "processes at once (weak scaling, no shared interpreter or heap), efficiency T(1) / max T(p):\n",
              "| processes | " + " | ".join(str(r["workers"]) for r in result["ceiling"]) + " |",
              "|---|" + "---|" * len(result["ceiling"]),
              "| efficiency | " + " | ".join(f"{r['efficiency']:.2f}" for r in result["ceiling"]) + " |"]
    lines += ["", "Time against span, one satellite (ratio = time per day / time per day at 1 day):\n",
              "| method | days | points | time (ms) | time-per-day ratio | bytes kept per point |",
              "|---|---|---|---|---|---|"]
    for row in result["span"]:
        lines.append(f"| {row['method']} | {row['days']} | {row['points']} | {1e3 * row['seconds']:.4g} | "
                     f"{row['seconds_per_day_ratio']:.3f} | {row['bytes_per_point']:.2f} |")
    return "\n".join(lines)


def verdicts(result):
    lines = []
    full = [r for r in result["scaling"] if r["workers"] == result["cores"]]
    ceiling = next(r["efficiency"] for r in result["ceiling"] if r["workers"] == result["cores"])
    for row in full:
        lines.append(f"- {row['satellites']} satellites on all {row['workers']} cores: parallel efficiency "
                     f"{row['efficiency']:.2f} (target >= 0.85): {'met' if row['efficiency'] >= 0.85 else 'NOT met'}; "
                     f"separate processes reach {ceiling:.2f} on this machine")
    for method in sorted({r["method"] for r in result["span"]}):
        rows = [r for r in result["span"] if r["method"] == method]
        worst = max(abs(r["seconds_per_day_ratio"] - 1.0) for r in rows)
        slope = rows[0]["slope"]
        lines.append(f"- {method}: time grows as span^{slope:.3f} over {rows[0]['days']}-{rows[-1]['days']} days, time "
                     f"per day within {100 * worst:.0f}% of the 1-day figure (linear: "
                     f"{'yes' if abs(slope - 1.0) <= 0.05 else 'NO'})")
    kept = max(r["bytes_per_point"] for r in result["span"])
    lines.append(f"- bytes kept per point: at most {kept:.2f} (64 is exact, no slack): "
                 f"{'met' if kept <= 64.0 + 1e-9 else 'NOT met'}")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    n = cores()
    if args.quick:
        counts, workers, spans = [10, 100], sorted({1, 2, n}), [1, 2, 4]
    else:
        counts, workers, spans = [10, 100, 1000, 10000], list(range(1, n + 1)), [1, 2, 4, 8, 16, 32, 64]
    result = {"cores": n, "method": METHOD, "load_before": os.getloadavg()}
    start = time.perf_counter()
    result["scaling"] = scaling(counts, workers, args.quick)
    result["ceiling_per_worker"] = 20 if args.quick else 100
    result["ceiling"] = hardware_ceiling(workers, result["ceiling_per_worker"], 1 if args.quick else 3)
    result["span"] = span_growth(spans, args.quick)
    result["load_after"] = os.getloadavg()
    print(f"[scale: {time.perf_counter() - start:.1f} s]", file=sys.stderr)
    print(markdown(result))
    print(verdicts(result))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": machine(), **result}, f, indent=1)
    return result


if __name__ == "__main__":
    main()
