"""A small satellite's decay from 250 km to re-entry (120 km), under EGM96 8x8 and NRLMSISE-00.

    python bench/decay.py [--quick] [--json FILE]

The README's example, timed with rk1012 (tol 1e-9) and rk45: the re-entry epoch each finds and
the time it takes, side by side in one run.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
from morvantic import events, forces  # noqa: E402

import peers  # noqa: E402


def measure(quick):
    satellite = morvantic.state_from_elements(6378137.0 + 250e3, 0.0005, 51.6, 0.0, 0.0, 0.0, degrees=True)
    cubesat = morvantic.Spacecraft(mass=4.0, aerodynamic_area=0.03, drag_coefficient=2.2)
    model = [forces.Gravity("EGM96", 8, 8), forces.Drag("nrlmsise00")]
    rows = []
    for method in ("rk1012",) if quick else ("rk1012", "rk45"):
        best, trajectory = None, None
        for _ in range(1 if quick else 3):
            begin = time.perf_counter()
            trajectory = morvantic.propagate(satellite, "2026-03-01T00:00:00", duration=60 * 86400.0, method=method,
                                             forces=model, spacecraft=cubesat, output="final",
                                             events=[events.Altitude(120e3, terminal=True)])
            elapsed = time.perf_counter() - begin
            best = elapsed if best is None else min(best, elapsed)
        rows.append({"method": method, "seconds": best, "steps": trajectory.steps,
                     "reentry": (trajectory.epoch + float(trajectory.t[-1])).iso(3),
                     "days": float(trajectory.t[-1]) / 86400.0})
    return rows


def markdown(rows, quick):
    lines = ["| method | re-entry (120 km) | days | steps | time (s) |", "|---|---|---|---|---|"]
    lines += [f"| {r['method']} | {r['reentry']} | {r['days']:.3f} | {r['steps']} | {r['seconds']:.2f} |" for r in rows]
    return "\n".join(lines)


if __name__ == "__main__":
    peers.command(__doc__.splitlines()[0], measure, markdown, "rk1012 once")
