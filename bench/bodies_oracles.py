"""What the Sun, the Moon and sunlight do to an orbit, against the oracles in ../shared/oracles.

    python bench/bodies_oracles.py [--oracles satkit,heyoka] [--oracle-python PATH]

Until the terms are part of the engine's run this integrates them in Python (scipy's DOP853 at
rtol 1e-13: point mass and J2 about the Celestial Intermediate Pole of the start, as the oracles
have it, plus ``morvantic.body_forces``, the bodies from their tracks), and compares the *effect*
of the terms, x(with) - x(without) after the span, with the same difference from each oracle. Cases: GEO three days with the Sun, the
Moon and SRP (C_R 1.3, A/m 0.01 m^2/kg), a GPS-like MEO three days with the same, and an ISS-like
LEO day with the Sun and the Moon, from 2024-03-01T00:00:00 UTC; with pyerfa and DE440. The
oracles run in their own interpreter (default /work/oracle-venv/bin/python). Prints markdown.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

import erfa
import numpy as np
from scipy.integrate import solve_ivp

import morvantic
from morvantic import Epoch, Spacecraft, ephemerides
from morvantic.body_forces import SolarPressure, solar_pressure_acceleration, third_body_acceleration

START = "2024-03-01T00:00:00"
DAY = 86400.0
ORACLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "oracles")
SRP = {"cr": 1.3, "area": 10.0, "mass": 1000.0}
CASES = {
    "GEO 3 days, Sun + Moon + SRP": (lambda: morvantic.state_from_elements(42164e3, 0.0002, 0.05, 30.0, 0.0, 0.0,
                                                                          degrees=True), 3 * DAY, True),
    "GEO 3 days, Sun + Moon": (lambda: morvantic.state_from_elements(42164e3, 0.0002, 0.05, 30.0, 0.0, 0.0,
                                                                    degrees=True), 3 * DAY, False),
    "GPS-like MEO 3 days, Sun + Moon + SRP": (lambda: morvantic.state_from_elements(26560e3, 0.01, 55.0, 40.0, 30.0,
                                                                                   0.0, degrees=True), 3 * DAY, True),
    "ISS-like LEO 1 day, Sun + Moon": (lambda: morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 247.46, 130.54,
                                                                            325.03, degrees=True), DAY, False),
}


def ours(state, span, srp, ephemeris):
    start = Epoch(START)
    sun = ephemerides.track("sun", start, span, ephemeris=ephemeris)
    moon = ephemerides.track("moon", start, span, ephemeris=ephemeris)
    craft = Spacecraft(mass=SRP["mass"], reflectivity=SRP["cr"], srp_area=SRP["area"])
    area_to_mass = SolarPressure.area_to_mass(craft)

    tt = start.to("TT")
    cip_x, cip_y = erfa.xys06a(float(tt.jd1), float(tt.jd2))[:2]
    pole = np.array([cip_x, cip_y, np.sqrt(1.0 - cip_x * cip_x - cip_y * cip_y)])
    k = 1.5 * morvantic.EARTH_MU * morvantic.EARTH_J2 * morvantic.EARTH_RADIUS ** 2

    def rhs(t, y, forces):
        x = y[:3]
        r2 = x @ x
        r = np.sqrt(r2)
        z = x @ pole
        a = -morvantic.EARTH_MU / (r2 * r) * x + k / (r2 * r2 * r) * ((5.0 * z * z / r2 - 1.0) * x - 2.0 * z * pole)
        if forces:
            s, m = sun.at(t), moon.at(t)
            a = a + third_body_acceleration(x, s, ephemerides.GM["sun"])
            a = a + third_body_acceleration(x, m, ephemerides.GM["moon"])
            if srp:
                a = a + solar_pressure_acceleration(x, s, craft.reflectivity, area_to_mass)
        return np.concatenate((y[3:], a))

    finals = []
    for forces in (False, True):
        run = solve_ivp(rhs, (0.0, span), np.asarray(state, dtype=float), method="DOP853", rtol=1e-13, atol=1e-6,
                        args=(forces,))
        finals.append(run.y[:, -1])
    return finals[1][:3] - finals[0][:3]


ORACLE_SCRIPT = textwrap.dedent("""
    import importlib, json, sys
    sys.path.insert(0, sys.argv[1])
    jobs = json.loads(sys.stdin.read())
    out = {}
    for name in jobs["oracles"]:
        module = importlib.import_module(name + "_ref")
        out[name] = {}
        for case, job in jobs["cases"].items():
            finals = []
            for model in (job["plain"], job["forces"]):
                finals.append(list(module.propagate(job["state"], jobs["start"], job["span"], model)))
            out[name][case] = finals
    print(json.dumps(out))
""")


def oracles(python, names):
    jobs = {"oracles": names, "start": START, "cases": {}}
    for case, (state, span, srp) in CASES.items():
        plain = {"gravity": "j2", "drag": None, "third_body": [], "srp": None}
        forces = {"gravity": "j2", "drag": None, "third_body": ["sun", "moon"], "srp": SRP if srp else None}
        jobs["cases"][case] = {"state": list(map(float, state())), "span": span, "plain": plain, "forces": forces}
    done = subprocess.run([python, "-c", ORACLE_SCRIPT, ORACLES], input=json.dumps(jobs), capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--oracles", default="satkit,heyoka")
    parser.add_argument("--oracle-python", default="/work/oracle-venv/bin/python")
    args = parser.parse_args()
    names = args.oracles.split(",")
    reference = oracles(args.oracle_python, names)
    print("| case | effect of the terms | " + " | ".join(f"DE440 vs {n}" for n in names) +
          " | pyerfa vs DE440 (ours) |")
    print("|---|---|" + "---|" * (len(names) + 1))
    for case, (state, span, srp) in CASES.items():
        precise = ours(state(), span, srp, "de440")
        default = ours(state(), span, srp, "erfa")
        cells = []
        for n in names:
            plain, forces = (np.array(v) for v in reference[n][case])
            cells.append(f"{np.linalg.norm(precise - (forces[:3] - plain[:3])):.3g} m")
        print(f"| {case} | {np.linalg.norm(precise):.4g} m | " + " | ".join(cells) +
              f" | {np.linalg.norm(default - precise):.3g} m |")


if __name__ == "__main__":
    main()
