"""What an NRLMSISE-00 evaluation costs, against the independent implementations side by side.

    python bench/atmosphere.py [--quick] [--json FILE]

The same points (heights 90 to 1000 km, every latitude, longitude, day and UT; F10.7 =
F10.7A = 150, Ap = 4) through:

- morvantic: ``morvantic_density`` of the engine module over the array of Earth-fixed
  positions (one call; the geodetic coordinates are formed from each position inside it);
- the model's C version as the ``nrlmsise00`` package builds it: its exported ``gtd7d`` called
  in a C loop (``nrlmsise00_peer.c``, compiled here with the system's ``cc -O2``), from the
  geodetic coordinates, so without a conversion;
- satkit and brahe from the oracles' venv (``/work/oracle-venv``, or ``$ORACLE_PYTHON``),
  which reach their compiled models through Python one point a call; their figures include
  that call.

Each is timed in rounds, one after another, the best of each round's passes taken and the
median of the rounds reported. Target: morvantic at most the fastest of the others. The
densities of morvantic and the C version are summed and compared, so that both did the work.
"""

import glob
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from morvantic._engine import ffi, lib  # noqa: E402
from morvantic.atmosphere import ATMOSPHERES  # noqa: E402
from morvantic.frames import itrf_from_geodetic  # noqa: E402

import peers  # noqa: E402

ORACLE_PYTHON = os.environ.get("ORACLE_PYTHON", "/work/oracle-venv/bin/python")

ORACLE_SCRIPT = r"""
import json, sys, time, numpy as np
rows = np.fromfile(sys.argv[1]).reshape(-1, 9)
passes = int(sys.argv[2])
out = {}
try:
    import satkit
    deg = np.pi / 180.0
    args = [(float(r[2] * 1e3), float(r[3] * deg), float(r[4] * deg)) for r in rows]
    best = 1e30
    for _ in range(passes):
        start = time.perf_counter()
        for a in args:
            satkit.density.nrlmsise(*a)
        best = min(best, time.perf_counter() - start)
    out["satkit"] = best / len(rows)
except Exception as error:
    out["satkit_error"] = repr(error)
try:
    import brahe
    brahe.initialize_eop(); brahe.initialize_sw()
    epoch = brahe.Epoch.from_date(2024, 3, 1, brahe.TimeSystem.UTC)
    args = [np.array([r[4], r[3], r[2] * 1e3]) for r in rows]
    best = 1e30
    for _ in range(passes):
        start = time.perf_counter()
        for a in args:
            brahe.density_nrlmsise00_geod(epoch, a)
        best = min(best, time.perf_counter() - start)
    out["brahe"] = best / len(rows)
except Exception as error:
    out["brahe_error"] = repr(error)
print(json.dumps(out))
"""


def points(count):
    rng = np.random.default_rng(25)
    lat, lon, h = rng.uniform(-90, 90, count), rng.uniform(-180, 180, count), rng.uniform(90, 1000, count)
    doy, sec = rng.integers(1, 366, count).astype(float), rng.uniform(0, 86400, count)
    return np.column_stack([doy, sec, h, lat, lon, sec / 3600 + lon / 15, np.full(count, 150.0),
                            np.full(count, 150.0), np.full(count, 4.0)])


def ours(rows, passes):
    count = len(rows)
    positions = np.ascontiguousarray(itrf_from_geodetic(rows[:, 3], rows[:, 4], rows[:, 2] * 1e3))
    times = np.ascontiguousarray(rows[:, :2])
    weather = np.ascontiguousarray(np.column_stack([rows[:, 7], rows[:, 6], rows[:, 8]] + [rows[:, 8]] * 7))
    out = np.empty(count)
    args = [ffi.from_buffer("double[]", a) for a in (positions, times, weather)]
    into = ffi.from_buffer("double[]", out, require_writable=True)
    best = 1e30
    for _ in range(passes):
        start = time.perf_counter()
        lib.morvantic_density(ATMOSPHERES["nrlmsise00"].index, count, args[0], ffi.NULL, args[1], args[2], 4.0, 0,
                              into)
        best = min(best, time.perf_counter() - start)
    return best / count, float(out.sum())


def c_version(binary, path, passes):
    nrlmsise00 = peers.optional("nrlmsise00")
    if nrlmsise00 is None or binary is None:
        return None
    module = glob.glob(os.path.join(os.path.dirname(nrlmsise00.__file__), "_nrlmsise00*.so"))[0]
    python = os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY"))
    # The module's own references to the interpreter are resolved from the library preloaded.
    env = dict(os.environ, LD_PRELOAD=python)
    result = subprocess.run([binary, module, path, str(passes)], capture_output=True, text=True, env=env, check=True)
    nanoseconds, total = result.stdout.split()
    return float(nanoseconds) * 1e-9, float(total)


def measure(quick):
    count, rounds, passes = (2000, 2, 2) if quick else (20000, 5, 5)
    rows = points(count)
    samples = {"morvantic": [], "nrlmsise00 C (gtd7d)": [], "satkit (through Python)": [],
               "brahe (through Python)": []}
    notes = {}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "points.bin")
        rows.tofile(path)
        binary = os.path.join(folder, "peer")
        try:
            subprocess.run(["cc", "-O2", os.path.join(HERE, "nrlmsise00_peer.c"), "-ldl", "-o", binary], check=True)
        except (OSError, subprocess.CalledProcessError) as error:
            binary, notes["nrlmsise00 C (gtd7d)"] = None, f"no C compiler: {error}"
        oracle_rows = os.path.join(folder, "oracle.bin")
        rows[: max(count // 4, 500)].tofile(oracle_rows)
        for _ in range(rounds):
            seconds, total = ours(rows, passes)
            samples["morvantic"].append(seconds)
            found = c_version(binary, path, passes)
            if found is not None:
                samples["nrlmsise00 C (gtd7d)"].append(found[0])
                notes["sums"] = (total, found[1])
            elif binary is not None:
                notes["nrlmsise00 C (gtd7d)"] = "the nrlmsise00 package is not installed"
            if os.path.exists(ORACLE_PYTHON):
                result = subprocess.run([ORACLE_PYTHON, "-c", ORACLE_SCRIPT, oracle_rows, str(passes)],
                                        capture_output=True, text=True)
                found = json.loads(result.stdout or "{}")
                for name, key in (("satkit (through Python)", "satkit"), ("brahe (through Python)", "brahe")):
                    if key in found:
                        samples[name].append(found[key])
                    elif key + "_error" in found:
                        notes[name] = found[key + "_error"]
    return {"points": count, "seconds": {name: statistics.median(s) for name, s in samples.items() if s},
            "notes": notes}


def markdown(results, quick):
    seconds = results["seconds"]
    mine = seconds["morvantic"]
    lines = [f"{results['points']} points, the median of the rounds of each one's best pass.", "",
             "| implementation | microseconds per evaluation | ratio to morvantic |", "|---|---|---|"]
    for name, value in seconds.items():
        lines.append(f"| {name} | {value * 1e6:.3g} | {value / mine:.2f} |")
    others = {name: value for name, value in seconds.items() if name != "morvantic"}
    if others:
        fastest = min(others, key=others.get)
        verdict = "within" if mine <= others[fastest] else "above"
        lines += ["", f"morvantic takes {mine / others[fastest]:.2f} times the fastest other ({fastest}): "
                      f"{verdict} the target of at most 1."]
    if "sums" in results["notes"]:
        total, theirs = results["notes"]["sums"]
        lines.append(f"Sums of the densities: morvantic {total:.15g}, the C version {theirs:.15g} kg/m^3 "
                     f"(relative {abs(total / theirs - 1):.1e}).")
    for name, note in results["notes"].items():
        if name != "sums":
            lines.append(f"{name}: not measured ({note}).")
    return "\n".join(lines)


def main(argv=None):
    return peers.command(__doc__.splitlines()[0], measure, markdown, "smoke run: fewer points and rounds", argv=argv)


if __name__ == "__main__":
    main()
