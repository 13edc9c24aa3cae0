"""Peak resident memory of a long propagation through the Python API, against what it must hold.

    python bench/memory.py [--quick] [--json FILE]

Each measurement runs in a fresh subprocess, so its peak is its own. The bound it is held to
is the library solution's allocated size (malloc_usable_size of its blocks, measured in a
separate subprocess through the C interface) plus the output arrays (64 bytes per point),
plus 50 MB. Untouched capacity of the library's arrays is allocated but never resident, so
the peak usually stays well under the bound.
"""

import argparse
import json
import os
import subprocess
import sys
import time

STEP = 8.64  # s; 1000 days make 10 million steps
MARGIN = 50e6


def end_days(points):
    return (points - 1) * STEP / 86400.0


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _reset_peak():
    """Reset the kernel's high-water mark to the current RSS (Linux >= 4.0); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_api(method, points):
    import gc

    import morvantic

    state = [6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296]
    morvantic.propagate(state, 0.0, 0.1, method=method, step=STEP)
    gc.collect()
    before = _rss()
    reset = _reset_peak()
    high_before = _peak()
    start = time.perf_counter()
    trajectory = morvantic.propagate(state, 0.0, end_days(points), method=method, step=STEP, tol=1.0)
    seconds = time.perf_counter() - start
    peak = _peak()
    output = trajectory.t.nbytes + trajectory.jd.nbytes + trajectory.y.nbytes
    return {"points": len(trajectory), "baseline": before, "peak_over_baseline": peak - before,
            "high_water_reset": reset, "high_water_before": high_before - before,
            "retained_over_baseline": _rss() - before, "output_bytes": output, "seconds": seconds}


def child_alloc(method, points):
    """The library's own solution for the same request, sized with malloc_usable_size."""
    import ctypes

    import morvantic
    from morvantic.morvantic_c import ffi, lib

    libc = ctypes.CDLL(None)
    libc.malloc_usable_size.restype = ctypes.c_size_t
    libc.malloc_usable_size.argtypes = [ctypes.c_void_p]
    state = [6778137.0, 0.0, 0.0, 0.0, 4738.583, 5979.296]
    symplectic = morvantic.METHODS[method].family == "symplectic"
    span = end_days(points) * 86400.0
    # The package's convention: the symplectic driver is given half a step more, so that its
    # last stored point is the end epoch.
    driver_end = (span + 0.5 * STEP) / 86400.0 if symplectic else end_days(points)
    spacecraft = lib.initialize_spacecraft(1000.0)
    problem = lib.initialize_problem(0.0, driver_end, state, spacecraft)
    solver = morvantic.METHODS[method].solver
    solution = lib.propagate_orbit(problem, solver[0], lib.SYMPLECTIC if symplectic else lib.RK, STEP, 1.0)
    if solution == ffi.NULL:
        raise MemoryError("the library refused the request")
    try:
        blocks = [solution.t, solution.jd, solution.y, solution]
        allocated = sum(libc.malloc_usable_size(int(ffi.cast("uintptr_t", b))) for b in blocks)
        stored = solution.n if symplectic else solution.n + 1
    finally:
        lib.free_solver_solution(solution)
    return {"allocated_bytes": allocated, "stored_points": stored}


def measure(mode, method, points):
    output = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", mode, method, str(points)],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def run(sizes, methods):
    rows = []
    for method in methods:
        for points in sizes:
            api = measure("api", method, points)
            alloc = measure("alloc", method, points)
            bound = alloc["allocated_bytes"] + api["output_bytes"] + MARGIN
            rows.append({"method": method, **api, **alloc, "bound": bound,
                         "peak_per_point": api["peak_over_baseline"] / api["points"],
                         "met": api["peak_over_baseline"] <= bound})
    return rows


def markdown(rows):
    mb = 1e6
    lines = ["| method | points | peak over baseline (MB) | library allocation (MB) | output arrays (MB) | "
             "bound: allocation + output + 50 MB | peak bytes per point | kept after (MB) | time (s) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['method']} | {r['points']:,} | {r['peak_over_baseline'] / mb:.1f} | "
                     f"{r['allocated_bytes'] / mb:.1f} | {r['output_bytes'] / mb:.1f} | {r['bound'] / mb:.1f} | "
                     f"{r['peak_per_point']:.1f} | {r['retained_over_baseline'] / mb:.1f} | {r['seconds']:.2f} |")
    return "\n".join(lines)


def verdicts(rows):
    largest = {}
    for r in rows:
        if r["points"] > largest.get(r["method"], {"points": -1})["points"]:
            largest[r["method"]] = r
    return "\n".join(
        f"- {r['method']}, {r['points']:,} points: peak {r['peak_over_baseline'] / 1e6:.0f} MB, bound "
        f"{r['bound'] / 1e6:.0f} MB: {'met' if r['met'] else 'NOT met'}" for r in largest.values())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one million points instead of ten million")
    parser.add_argument("--json")
    parser.add_argument("--child", nargs=3, metavar=("MODE", "METHOD", "POINTS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        mode, method, points = args.child
        print(json.dumps((child_api if mode == "api" else child_alloc)(method, int(points))))
        return None
    sizes = [100_001, 1_000_001] if args.quick else [100_001, 1_000_001, 10_000_001]
    start = time.perf_counter()
    rows = run(sizes, ["rk4", "yoshida8"])
    print(f"[memory: {time.perf_counter() - start:.1f} s]", file=sys.stderr)
    print(markdown(rows))
    print(verdicts(rows))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    return rows


if __name__ == "__main__":
    main()
