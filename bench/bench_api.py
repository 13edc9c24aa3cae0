"""Cost of the Python API over the compiled module, its peak memory and its scaling on threads.

Run against the installed package: python bench/bench_api.py [--satellites N]

1. Overhead of propagate over a bare propagate_orbit call (problem built, solution freed,
   nothing copied): a 1-day LEO propagation with rk1012 at tol 1e-9 (target: under 5 %) and
   a one-step propagation (target: under 20 us a call).
2. Peak resident memory of a large propagation, in a fresh process, against the final arrays
   plus the library's solution (target: no more than their sum).
3. propagate_many of N LEO satellites for one day against the serial rate times the number of
   cores this process may use (target: at least 85 %), next to the same ratio for bare
   propagate_orbit calls on as many threads: the ceiling that the machine itself sets.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np

import morvantic
from morvantic.morvantic_c import ffi, lib

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
JD = 2460000.5


def best_per_call(functions, calls, rounds=15):
    """Best time per call of each function, timed in alternation so drifts of the clock
    speed fall on all of them alike."""
    best = [math.inf] * len(functions)
    for _ in range(rounds):
        for k, function in enumerate(functions):
            begin = time.perf_counter()
            for _ in range(calls):
                function()
            best[k] = min(best[k], (time.perf_counter() - begin) / calls)
    return best


def raw_call(method, span_days, h0, tol):
    solver = ffi.new("Solver *", {"rk": getattr(lib, method)()})

    def call():
        problem = lib.initialize_problem(0.0, span_days, LEO, lib.initialize_spacecraft(1000.0))
        lib.free_solver_solution(lib.propagate_orbit(problem, solver[0], lib.RK, h0, tol))

    return call


def overhead():
    results = {}
    day_raw = raw_call("rk1012", 1.0, 60.0, 1e-9)
    day_api = lambda: morvantic.propagate(LEO, JD, JD + 1.0, method="rk1012", step=60.0, tol=1e-9)
    raw, api = best_per_call([day_raw, day_api], 20)
    results["leo_day_rk1012"] = {"raw_ms": raw * 1e3, "api_ms": api * 1e3, "overhead_percent": (api / raw - 1) * 100}
    tiny_raw = raw_call("rk4", 60.0 / 86400.0, 60.0, 1e-9)
    tiny_api = lambda: morvantic.propagate(LEO, 0.0, 60.0 / 86400.0, method="rk4", step=60.0)
    raw, api = best_per_call([tiny_raw, tiny_api], 5000)
    results["tiny_rk4_one_step"] = {"raw_us": raw * 1e6, "api_us": api * 1e6, "overhead_us": (api - raw) * 1e6}
    return results


PEAK_CHILD = r"""
import json, sys
import numpy as np
import morvantic

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))

method, step, span = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
morvantic.propagate(LEO, 0.0, 0.01, method=method, step=step)
base = status("VmRSS")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the high-water mark restarts from the present size
trajectory = morvantic.propagate(LEO, 0.0, span, method=method, step=step)
peak = status("VmHWM") - base
print(json.dumps({"peak": peak, "points": len(trajectory), "steps": trajectory.steps,
                  "arrays": trajectory.t.nbytes + trajectory.jd.nbytes + trajectory.y.nbytes}))
"""


def library_capacity(method, points, span_seconds, step):
    """Entries the library allocates: exactly the points for a symplectic method; for the
    Runge-Kutta driver its first guess (capped at 2^20), doubled until it holds the points."""
    if morvantic.METHODS[method].family == "symplectic":
        return points
    capacity = min(max(math.ceil(span_seconds / step), 10), 1 << 20)
    while capacity < points:
        capacity *= 2
    return capacity


def peak_memory():
    results = {}
    for method, step, span in [("verlet", 0.05, 1.0), ("rk4", 0.1, 1.0), ("yoshida8", 1.0, 10.0)]:
        output = subprocess.run([sys.executable, "-c", PEAK_CHILD, method, str(step), str(span)], check=True,
                                capture_output=True, text=True).stdout
        child = json.loads(output)
        capacity = library_capacity(method, child["points"], span * 86400.0, step)
        solution = 32 + capacity * 64
        results[f"{method}_step_{step:g}s_{span:g}d"] = {
            "points": child["points"], "arrays_MB": child["arrays"] / 1e6, "solution_MB": solution / 1e6,
            "peak_MB": child["peak"] / 1e6,
            "peak_over_arrays_plus_solution": child["peak"] / (child["arrays"] + solution)}
    return results


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def best_time(function, rounds=3):
    best = math.inf
    for _ in range(rounds):
        begin = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - begin)
    return best


def raw_threads(rows, count):
    """Bare propagate_orbit calls on ``count`` threads: what the machine allows threads."""
    solver = ffi.new("Solver *", {"rk": lib.rk1012()})
    problems = [ffi.new("Problem *", (0.0, 1.0, (1000.0, 0.0, 0.0), row)) for row in rows]

    def run():
        pending = iter(problems)

        def work():
            for problem in pending:
                lib.free_solver_solution(lib.propagate_orbit(problem[0], solver[0], lib.RK, 60.0, 1e-9))

        threads = [threading.Thread(target=work) for _ in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    return run


def throughput(satellites):
    rng = np.random.default_rng(7)
    states = morvantic.state_from_elements(rng.uniform(6.7e6, 7.4e6, satellites), rng.uniform(0.0, 0.01, satellites),
                                           rng.uniform(0.0, np.pi, satellites), rng.uniform(0, 2 * np.pi, satellites),
                                           rng.uniform(0, 2 * np.pi, satellites), rng.uniform(0, 2 * np.pi, satellites))
    rows, n = states.tolist(), cores()
    load = os.getloadavg()[0]
    serial = best_time(lambda: [morvantic.propagate(row, JD, JD + 1.0) for row in rows])
    parallel = best_time(lambda: morvantic.propagate_many(states, JD, JD + 1.0))
    raw_serial = best_time(raw_threads(rows, 1))
    raw_parallel = best_time(raw_threads(rows, n))
    return {"satellites": satellites, "cores": n, "load_average_before": load,
            "serial_s": serial, "parallel_s": parallel,
            "single_thread_rate_per_s": satellites / serial, "parallel_rate_per_s": satellites / parallel,
            "efficiency": serial / (n * parallel),
            "bare_library_calls_on_threads_efficiency": raw_serial / (n * raw_parallel),
            "propagate_many_over_bare_threads_rate": raw_parallel / parallel}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--satellites", type=int, default=1000)
    arguments = parser.parse_args()
    report = {"overhead": overhead(), "peak_memory": peak_memory(), "propagate_many": throughput(arguments.satellites)}
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
