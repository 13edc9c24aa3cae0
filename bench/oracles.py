"""morvantic against independent propagators with the same force model, side by side.

    python bench/oracles.py [--quick] [--json FILE] [--oracles PYTHON] [--gravity j2|egm96:N ...]

The oracles are those of ``../shared/oracles`` (satkit, brahe, Orekit, heyoka, each behind one
``propagate(state, utc_start, seconds, model)``), run by their own interpreter (``--oracles``, or
$MORVANTIC_ORACLES, default /work/oracle-venv/bin/python); an oracle that is missing or refuses
the model is recorded as such. Each case is one day from 2024-03-01 of a LEO (the oracles' own),
an SSO and a GTO, under the point mass and J2 about the Earth's axis (IAU 2006/2000A, polar
motion, the IERS table); morvantic runs rk1012 at tol 1e-13 and taylor at 1e-15 with its default
model. Prints the final-position differences in metres.
"""

import json
import math
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
import morvantic.forces  # noqa: E402

import peers  # noqa: E402

ORACLE_DIR = os.environ.get("MORVANTIC_ORACLE_DIR", os.path.join(HERE, "..", "..", "shared", "oracles"))
ORACLE_PYTHON = os.environ.get("MORVANTIC_ORACLES", "/work/oracle-venv/bin/python")
ORACLES = ("brahe", "satkit", "heyoka", "orekit")
START = "2024-03-01T00:00:00"
D = math.radians
# (a m, e, i, RAAN, argument of perigee, true anomaly)
CASES = {
    "LEO": (6778e3, 0.0005, D(51.6), D(45.0), D(30.0), D(0.0)),
    "SSO": (7078e3, 0.001, D(98.2), D(120.0), D(90.0), D(10.0)),
    "GTO": (24396e3, 0.7306, D(27.0), D(200.0), D(180.0), D(5.0)),
}

_RUN = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
name, state, start, seconds, model = json.loads(sys.argv[2])
module = __import__(name + "_ref")
try:
    out = module.propagate(state, start, seconds, model)
    begin = time.perf_counter()  # a second call: what a warmed-up user pays
    module.propagate(state, start, seconds, model)
    print(json.dumps({"state": [float(v) for v in out], "seconds": time.perf_counter() - begin}))
except NotImplementedError as exc:
    print(json.dumps({"refused": str(exc)}))
"""


def oracle(name, state, seconds, model):
    if not os.path.exists(ORACLE_PYTHON):
        return {"missing": ORACLE_PYTHON}
    try:
        run = subprocess.run([ORACLE_PYTHON, "-c", _RUN, ORACLE_DIR, json.dumps([name, state, START, seconds, model])],
                             capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        return {"missing": "timed out"}
    if run.returncode != 0:
        return {"missing": run.stderr.strip().splitlines()[-1] if run.stderr.strip() else "failed"}
    return json.loads(run.stdout.strip().splitlines()[-1])


def measure(quick, gravity="j2"):
    seconds = 86400.0
    model = {"gravity": gravity, "drag": None, "third_body": [], "srp": None}
    # The package's default is point mass + J2 about the axis; "egm96:N" is its field N x N.
    forces = None if gravity == "j2" else [morvantic.forces.Gravity("EGM96", int(gravity.split(":")[1]))]
    results = []
    for case, elements in (list(CASES.items())[:1] if quick else CASES.items()):
        state = morvantic.state_from_elements(*elements).tolist()
        ours = {m: morvantic.propagate(state, START, duration=seconds, method=m, tol=t, forces=forces).y[-1, :3]
                for m, t in (("rk1012", 1e-13), ("taylor", 1e-15))}
        row = {"case": case, "rk1012_vs_taylor": float(np.linalg.norm(ours["rk1012"] - ours["taylor"]))}
        tol = 1e-6 if forces else None
        morvantic.propagate(state, START, duration=seconds, tol=tol, forces=forces, output="final")
        begin = time.perf_counter()
        morvantic.propagate(state, START, duration=seconds, tol=tol, forces=forces, output="final")
        row["ours_s"] = time.perf_counter() - begin
        for name in (ORACLES[:2] if quick else ORACLES):
            got = oracle(name, state, seconds, model)
            if "state" in got:
                row[name] = float(np.linalg.norm(np.array(got["state"][:3]) - ours["taylor"]))
                row[name + "_s"] = got["seconds"]
            else:
                row[name] = got.get("refused") or "absent: " + got.get("missing", "?")
        results.append(row)
    return {"gravity": gravity, "rows": results}


def markdown(results, quick):
    lines = [f"Gravity {results['gravity']}, one day from {START}: |final position - morvantic taylor| in m",
             "", "| case | rk1012 - taylor | " + " | ".join(ORACLES) + " |", "|---|---|" + "---|" * len(ORACLES)]
    for row in results["rows"]:
        cells = [f"{row[n]:.2e}" if isinstance(row.get(n), float) else str(row.get(n, "-")) for n in ORACLES]
        lines.append(f"| {row['case']} | {row['rk1012_vs_taylor']:.1e} | " + " | ".join(cells) + " |")
    lines += ["", "Each oracle's own time for the day (a second call, warmed up), s; morvantic's rk1012 at its "
              "tolerance for 1 mm (1e-6 for a field, the default otherwise), s:", "",
              "| case | morvantic rk1012 | " + " | ".join(ORACLES) + " |", "|---|---|" + "---|" * len(ORACLES)]
    for row in results["rows"]:
        cells = [f"{row[n + '_s']:.3g}" if isinstance(row.get(n + "_s"), float) else "-" for n in ORACLES]
        lines.append(f"| {row['case']} | {row['ours_s']:.3g} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def _main():
    global ORACLE_PYTHON
    if "--cases" in sys.argv:
        sys.argv.remove("--cases")

        def table(rows, quick):
            lines = ["The oracles' cases from 2024-03-01 (rk1012 at 1e-13): |final position - morvantic| in m", "",
                     "| case | " + " | ".join(ORACLES) + " |", "|---|" + "---|" * len(ORACLES)]
            for row in rows:
                cells = [f"{row[n]:.3g}" if isinstance(row.get(n), float) else str(row.get(n, "-"))[:40]
                         for n in ORACLES]
                lines.append(f"| {row['case']} | " + " | ".join(cells) + " |")
            return "\n".join(lines)

        peers.command(__doc__.splitlines()[0], cases, table, "case 3 alone")
        return
    gravity = "j2"
    if "--gravity" in sys.argv:
        k = sys.argv.index("--gravity")
        gravity = sys.argv[k + 1]
        del sys.argv[k:k + 2]
    if "--oracles" in sys.argv:
        k = sys.argv.index("--oracles")
        ORACLE_PYTHON = sys.argv[k + 1]
        del sys.argv[k:k + 2]
    peers.command(__doc__.splitlines()[0], lambda quick: measure(quick, gravity), markdown,
                  "the LEO alone against brahe and satkit")



def _forces_of(model):
    """The package's force model and spacecraft for an oracle case's model."""
    from morvantic import Spacecraft
    from morvantic import forces as F

    terms = [F.Gravity("EGM96", int(model["gravity"].split(":")[1]))] if model["gravity"] != "j2" else None
    terms = terms or [F.PointMass(), F.J2()]
    terms += [F.ThirdBody(body, ephemeris="de440") for body in model.get("third_body", [])]
    craft = {}
    drag = model.get("drag")
    if drag:
        kind = drag["model"]
        options = {"f107": drag["f107"], "f107a": drag["f107"], "ap": drag["ap"]} if kind == "nrlmsise00" else {}
        if kind == "harris-priester":
            options["n"] = drag.get("n", 6)
        terms.append(F.Drag(kind, **options))
        craft.update(mass=drag["mass"], aerodynamic_area=drag["area"], drag_coefficient=drag["cd"])
    srp = model.get("srp")
    if srp:
        terms.append(F.SolarPressure("conical", ephemeris="de440"))
        craft.update(mass=srp["mass"], reflectivity=srp["cr"], srp_area=srp["area"])
    return terms, Spacecraft(**craft)


def cases(quick):
    """The oracles' own cases (their _common.CASES), each through every oracle."""
    sys.path.insert(0, ORACLE_DIR)
    import _common

    rows = []
    for name, (state, seconds, model) in _common.CASES.items():
        if quick and not name.startswith("3"):
            continue
        forces, craft = _forces_of(model)
        ours = morvantic.propagate(list(map(float, state)), _common.T0, duration=seconds, method="rk1012", tol=1e-13,
                                   forces=forces, spacecraft=craft).y[-1, :3]
        row = {"case": name}
        for oracle_name in ORACLES:
            got = oracle(oracle_name, list(map(float, state)), seconds, model)
            row[oracle_name] = (float(np.linalg.norm(np.array(got["state"][:3]) - ours)) if "state" in got else
                                got.get("refused") or "absent: " + got.get("missing", "?"))
        rows.append(row)
    return rows


if __name__ == "__main__":
    _main()
