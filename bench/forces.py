"""What force models cost, side by side in one run.

    python bench/forces.py [--quick] [--json FILE] [--base PYTHON]

One day of the ISS-like LEO (2024-03-01) with rk1012 (tol 1e-9), taylor (its default) and
yoshida8 (step 60 s), timed round-robin through ``morvantic.propagate`` under: the library's
own model (point mass + J2 about z) asked for by name; the same model as a run-time list in
another order; the default, point mass + J2 about the Earth's axis of date; and point mass +
J2 to J6 about the Earth's axis. Ratios are against the library's own model in the same
process. With ``--base PYTHON`` (an interpreter with an earlier morvantic installed), the
library's model is also timed there, each round alternating between the two processes, for the
ratio of this build's seed path to that build's.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import peers  # noqa: E402

LEO = [2660820.143736714, 5636349.934186331, 2654609.1583138322, -5631.034890701046, 205.77865201844693,
       5207.2940877974115]
START = "2024-03-01T00:00:00"
METHODS = {"rk1012": {"tol": 1e-9}, "taylor": {}, "yoshida8": {"step": 60.0}}
MODELS = {
    "library (point mass + J2 about z)": "point_mass,j2:pole=z",
    "the same, listed in another order": "j2:pole=z,point_mass",
    "default: point mass + J2 about the Earth's axis": None,
    "point mass + J2..J6 about the Earth's axis": "point_mass,j2,j3,j4,j5,j6",
}

# Times `calls` propagations of each (method, model) in one process, as JSON on standard output.
_TIMER = r"""
import json, sys, time
import morvantic
cases, calls, state, start, forces_ok = json.loads(sys.argv[1])
out = {}
for method, options, forces in cases:
    kw = dict(options)
    if forces_ok:
        kw["forces"] = forces
    morvantic.propagate(state, start, duration=86400.0, method=method, **kw)  # warm: tracks, caches
    best = []
    for _ in range(calls):
        t0 = time.perf_counter()
        morvantic.propagate(state, start, duration=86400.0, method=method, **kw)
        best.append(time.perf_counter() - t0)
    best.sort()
    out[method + "|" + str(forces)] = best[len(best) // 2]
print(json.dumps(out))
"""


def timed(python, cases, calls, forces_ok=True):
    run = subprocess.run([python, "-c", _TIMER, json.dumps([cases, calls, LEO, START, forces_ok])],
                         capture_output=True, text=True, check=True, cwd="/")
    return json.loads(run.stdout)


def measure(quick, base=None):
    rounds, calls = (2, 5) if quick else (7, 25)
    cases = [(m, o, f) for m, o in METHODS.items() for f in MODELS.values()]
    mine, theirs = [], []
    for _ in range(rounds):
        mine.append(timed(sys.executable, cases, calls))
        if base:
            # The earlier build knows one model, its own: the library's.
            theirs.append(timed(base, [(m, o, None) for m, o in METHODS.items()], calls, forces_ok=False))
    results = {"rows": []}
    for method in METHODS:
        library = statistics.median(r[f"{method}|{MODELS['library (point mass + J2 about z)']}"] for r in mine)
        row = {"method": method, "library_ms": 1e3 * library}
        for name, forces in MODELS.items():
            row[name] = statistics.median(r[f"{method}|{forces}"] for r in mine) / library
        if theirs:
            row["base_ms"] = 1e3 * statistics.median(r[f"{method}|None"] for r in theirs)
            row["seed_vs_base"] = row["library_ms"] / row["base_ms"]
        results["rows"].append(row)
    return results


def markdown(results, quick):
    names = list(MODELS)
    head = "| method | library's model (ms) | " + " | ".join(names[1:]) + " |"
    lines = [head, "|" + "---|" * (len(names) + 1)]
    for row in results["rows"]:
        cells = [f"{row[n]:.3f}x" for n in names[1:]]
        lines.append(f"| {row['method']} | {row['library_ms']:.3f} | " + " | ".join(cells) + " |")
    if "base_ms" in results["rows"][0]:
        lines += ["", "| method | this build, library's model (ms) | earlier build (ms) | ratio |", "|---|---|---|---|"]
        lines += [f"| {r['method']} | {r['library_ms']:.3f} | {r['base_ms']:.3f} | {r['seed_vs_base']:.3f} |"
                  for r in results["rows"]]
    return "\n".join(lines)


if __name__ == "__main__":
    base = None
    if "--base" in sys.argv:
        k = sys.argv.index("--base")
        base = sys.argv[k + 1]
        del sys.argv[k:k + 2]
    peers.command(__doc__.splitlines()[0], lambda quick: measure(quick, base), markdown,
                  "two rounds of five calls: keeps the script working, measures nothing")
