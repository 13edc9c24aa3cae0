"""The resumable engine's costs, as ratios measured in one run.

    python bench/engine.py           # full run, markdown on standard output
    python bench/engine.py --quick   # smoke run

- chunked propagation of a one-day LEO with rk1012 at tol 1e-9 against one library call
  (propagate_orbit alone, no arrays); with every=60 against the same (targets 1.03x, 1.10x);
- peak resident memory above the interpreter's of every=86400 over 365 days of rk4 at 1 s
  (target 150 MB), and of output="final" over 30 and 365 days (constant in the span);
- Ctrl-C latency of propagate, propagate_many and the command line (target 0.2 s);
- propagate_many of many tiny propagations with the default threads against workers=1.
Nothing here is a timed test; the verdicts are information.
"""

import argparse
import os
import signal
import subprocess
import sys
import textwrap
import time

import morvantic
import morvantic._library as _library
from morvantic.morvantic_c import ffi, lib

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]


def best_of(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def one_library_call():
    method = morvantic.METHODS["rk1012"]
    problem = ffi.new("Problem *", (0.0, 1.0, (1000.0, 0.0, 0.0), LEO))
    lib.free_solver_solution(lib.propagate_orbit(problem[0], method.solver[0], lib.RK, 60.0, 1e-9))


def in_one_chunk(**options):
    """The package's propagate with the whole run in one engine call: what chunking is measured against."""
    saved = _library._WORK_PER_CHUNK, _library._FIRST_CHUNK
    _library._WORK_PER_CHUNK, _library._FIRST_CHUNK = 1 << 60, 1 << 16
    try:
        return morvantic.propagate(LEO, 0.0, 1.0, step=60.0, tol=1e-9, **options)
    finally:
        _library._WORK_PER_CHUNK, _library._FIRST_CHUNK = saved


def chunking(repeats):
    # Round robin, so that the machine's drift reaches all alike.
    runs = {"one call": one_library_call,
            "one chunk": in_one_chunk,
            "propagate": lambda: morvantic.propagate(LEO, 0.0, 1.0, step=60.0, tol=1e-9),
            "propagate every=60": lambda: morvantic.propagate(LEO, 0.0, 1.0, step=60.0, tol=1e-9, every=60.0)}
    medians = {name: [] for name in runs}
    for _ in range(5):
        for name, run in runs.items():
            medians[name].append(best_of(run, repeats))
    return {name: sorted(values)[2] for name, values in medians.items()}


PEAK = textwrap.dedent("""
    import sys
    import morvantic

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    days, kind = float(sys.argv[1]), sys.argv[2]
    morvantic.propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], 0.0, 0.01, method="rk4", step=1.0)
    base = status("VmHWM")
    options = {"every": 86400.0} if kind == "every" else {"output": "final"}
    morvantic.propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], 0.0, days, method="rk4", step=1.0, **options)
    print(status("VmHWM") - base)
""")


def peak(days, kind):
    child = subprocess.run([sys.executable, "-c", PEAK, str(days), kind], capture_output=True, text=True, check=True)
    return int(child.stdout)


LATENCY = textwrap.dedent("""
    import signal, sys, threading, time
    import morvantic

    leo = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
    calls = {"propagate": lambda: morvantic.propagate(leo, 0.0, 365.0, method="rk4", step=1.0, output="final"),
             "propagate_many": lambda: morvantic.propagate_many([leo] * 64, 0.0, 365.0, method="rk45")}
    worst = 0.0
    for _ in range(3):
        threading.Timer(1.0, lambda: signal.raise_signal(signal.SIGINT)).start()
        sent = time.perf_counter() + 1.0
        try:
            calls[sys.argv[1]]()
        except KeyboardInterrupt:
            worst = max(worst, time.perf_counter() - sent)
    print(worst)
""")


def latency(call):
    child = subprocess.run([sys.executable, "-c", LATENCY, call], capture_output=True, text=True, check=True)
    return float(child.stdout)


def cli_latency(quick):
    """Seconds from SIGINT to the command line's exit, the worst of three."""
    worst = 0.0
    command = [sys.executable, "-m", "morvantic", "propagate", "--days", "365", "--method", "rk4", "--step", "1",
               "--every", "86400", "--output", os.devnull]
    for _ in range(1 if quick else 3):
        child = subprocess.Popen(command, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
        worst = max(worst, time.perf_counter() - sent)
    return worst


def tiny_jobs(count):
    states = [LEO] * count
    default = best_of(lambda: morvantic.propagate_many(states, 0.0, 1e-4), 3)
    serial = best_of(lambda: morvantic.propagate_many(states, 0.0, 1e-4, workers=1), 3)
    return default, serial


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    quick = args.quick
    times = chunking(3 if quick else 20)
    one = times["one call"]
    rows = ["| measurement | value | target | |", "|---|---|---|---|"]

    def row(name, value, target, met):
        rows.append(f"| {name} | {value} | {target} | {'met' if met else 'not met'} |")

    whole = times["one chunk"]
    ratio = times["propagate"] / whole
    row("1-day LEO rk1012, propagate in chunks / in one engine call", f"{ratio:.3f} ({times['propagate'] * 1e3:.2f} "
        f"ms / {whole * 1e3:.2f} ms)", "<= 1.03", ratio <= 1.03)
    ratio = times["propagate"] / one
    row("the same / one propagate_orbit call without arrays", f"{ratio:.3f} ({one * 1e3:.2f} ms)", "information",
        True)
    ratio = times["propagate every=60"] / whole
    row("with every=60 / in one engine call", f"{ratio:.3f} ({times['propagate every=60'] * 1e3:.2f} ms)", "<= 1.10",
        ratio <= 1.10)
    days = 30 if quick else 365
    every_peak = peak(days, "every")
    row(f"every=86400 over {days} days of rk4 at 1 s: peak above baseline", f"{every_peak / 1e6:.1f} MB",
        "<= 150 MB", every_peak <= 150e6)
    short, long = peak(3 if quick else 30, "final"), peak(days, "final")
    row(f"output='final', rk4 at 1 s: peak over {3 if quick else 30} and {days} days",
        f"{short / 1e6:.1f} MB, {long / 1e6:.1f} MB", "constant", long <= short + 4e6)
    for call in ("propagate", "propagate_many"):
        seconds = latency(call)
        row(f"Ctrl-C latency, {call}", f"{seconds * 1e3:.1f} ms", "<= 200 ms", seconds <= 0.2)
    seconds = cli_latency(quick)
    row("Ctrl-C latency, morvantic propagate (signal to exit)", f"{seconds * 1e3:.0f} ms", "<= 200 ms (plus the "
        "interpreter's exit)", seconds <= 0.3)
    count = 2000 if quick else 100_000
    default, serial = tiny_jobs(count)
    row(f"propagate_many of {count:,} propagations of 1e-4 day, default / workers=1",
        f"{default / serial:.2f} ({default:.2f} s / {serial:.2f} s)", "<= 1.0 (threads never slower)",
        default <= serial * 1.05)
    print("\n".join(rows))
    return rows


if __name__ == "__main__":
    main()
