"""What the guards against lost, wrong and unbounded runs cost, as ratios measured in one run.

    python bench/reliability.py           # full run, markdown on standard output
    python bench/reliability.py --quick   # smoke run

- a fixed-step day (rk4 at 10 s, verlet at 0.05 s, yoshida8 at 60 s) through the engine, whose
  every step is checked for a passage by the Earth's centre, against one propagate_orbit call
  (the driver alone, no check, no arrays);
- peak traced memory of sampled runs (every=60) against their result: rk45 over 30 days and
  verlet over 2 days (each chunk keeps only the room its samples fill);
- the delay before Ctrl-C is seen while a 400-year run from 1800 makes its pole and Sun tables.
Nothing here is a timed test; the verdicts are information.
"""

import argparse
import subprocess
import sys
import textwrap
import time
import tracemalloc

import morvantic
from morvantic.morvantic_c import ffi, lib

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]


def best_of(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        began = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - began)
    return best


def guard_cost(days, repeats):
    rows = []
    for name, step in (("rk4", 10.0), ("verlet", 0.05), ("yoshida8", 60.0)):
        method = morvantic.METHODS[name]
        problem = lib.initialize_problem(0.0, days, LEO, lib.initialize_spacecraft(1000.0))

        def driver():
            lib.free_solver_solution(lib.propagate_orbit(problem, method.solver[0], method.solver_type, step, 1e-9))

        def engine():
            morvantic.propagate(LEO, 0.0, days, method=name, step=step, output="final", impact=False)

        driver(), engine()
        alone, checked = best_of(driver, repeats), best_of(engine, repeats)
        rows.append((name, step, alone, checked))
    return rows


def sampled_memory(scale):
    rows = []
    for name, days in (("rk45", 30.0 * scale), ("verlet", 2.0 * scale)):
        tracemalloc.start()
        run = morvantic.propagate(LEO, 0.0, days, method=name, every=60.0, impact=False)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        rows.append((name, days, len(run), run.y.nbytes + run.t.nbytes + run.jd.nbytes, peak))
    return rows


INTERRUPT = textwrap.dedent("""
    import signal, threading, time
    import morvantic

    threading.Timer(0.5, lambda: signal.raise_signal(signal.SIGINT)).start()
    sent = time.perf_counter() + 0.5
    try:
        morvantic.propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], (2378498.0, 0.0), duration=146000 * 86400.0,
                            output="final", events=[morvantic.events.Eclipse()])
    except KeyboardInterrupt:
        print(time.perf_counter() - sent)
""")


def interrupt_latency():
    child = subprocess.run([sys.executable, "-c", INTERRUPT], capture_output=True, text=True, timeout=300)
    return float(child.stdout.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run")
    quick = parser.parse_args().quick
    days, repeats, scale = (0.05, 1, 0.1) if quick else (1.0, 5, 1.0)
    print(f"| method | step (s) | propagate_orbit alone (ms) | engine, every step checked (ms) | ratio |")
    print("|---|---|---|---|---|")
    for name, step, alone, checked in guard_cost(days, repeats):
        print(f"| `{name}` | {step:g} | {alone * 1e3:.1f} | {checked * 1e3:.1f} | {checked / alone:.3f} |")
    print()
    print("| sampled run | points | result (MB) | peak traced (MB) | peak / result |")
    print("|---|---|---|---|---|")
    for name, span, points, result, peak in sampled_memory(scale):
        print(f"| `{name}` {span:g} days, every 60 s | {points} | {result / 1e6:.2f} | {peak / 1e6:.2f} | "
              f"{peak / result:.2f} |")
    print()
    if not quick:
        print(f"Ctrl-C seen {interrupt_latency() * 1e3:.0f} ms after it was sent, while a 146,000-day run "
              f"from 1800 made its tables")


if __name__ == "__main__":
    main()
