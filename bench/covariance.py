"""Covariance: what carrying one costs beside the run and the files without it, and how it
agrees with a Monte-Carlo of the propagator.

    python bench/covariance.py           # full run, markdown on standard output
    python bench/covariance.py --quick   # smoke run

On an ISS-like LEO day (the default force model, rk1012, states every 60 s), side by side in one
run: propagate(covariance=P0) against stm=True alone and against the plain run; the covariance
turned into RTN and ITRF beside the states alone; an OEM with covariance blocks beside one
without; and 10,000 perturbed states through propagate_many against the one covariance run:
their sample covariance at the end against Phi P0 Phi^T, in standard errors of a sample
covariance. Nothing here is a timed test; the ratios are information.
"""

import argparse
import io
import math
import os
import platform
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import morvantic  # noqa: E402
from engine import best_of as median_time  # noqa: E402  the median of repeated calls

LEO = morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 247.46, 130.54, 325.03, degrees=True)
START = "2024-03-01T00:00:00"
P0 = np.diag([100.0] * 3 + [1e-4] * 3)  # 10 m and 1 cm/s


def monte_carlo(count, seed=29):
    """The largest |sample - linear| / standard error of the final covariance's 21 entries, and the
    seconds the sample and the linear run took."""
    rng = np.random.default_rng(seed)
    states = LEO + rng.standard_normal((count, 6)) @ np.linalg.cholesky(P0).T
    began = time.perf_counter()
    finals = np.array([t.y[-1] for t in morvantic.propagate_many(states, START, duration=86400.0, output="final")])
    sampled = time.perf_counter() - began
    began = time.perf_counter()
    linear = morvantic.propagate(LEO, START, duration=86400.0, output="final", covariance=P0).covariance[-1]
    once = time.perf_counter() - began
    sample = np.cov(finals.T)
    error = np.sqrt((np.outer(np.diag(linear), np.diag(linear)) + linear ** 2) / (count - 1))
    upper = np.triu_indices(6)
    return float(np.max(np.abs(sample - linear)[upper] / error[upper])), sampled, once, linear


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer samples and repeats")
    args = parser.parse_args()
    repeats, count = (3, 1000) if args.quick else (7, 10_000)

    def run(**options):
        return morvantic.propagate(LEO, START, duration=86400.0, every=60.0, **options)

    plain, stm, carried = run(), run(stm=True), run(covariance=P0)
    rows = [("plain run, every 60 s", median_time(run, repeats)),
            ("stm=True", median_time(lambda: run(stm=True), repeats)),
            ("covariance=P0 (stm=True underneath)", median_time(lambda: run(covariance=P0), repeats)),
            ("states to RTN (reference: itself), no covariance",
             median_time(lambda: plain.in_frame("RTN", reference=plain), repeats)),
            ("states and covariance to RTN", median_time(lambda: carried.in_frame("RTN"), repeats)),
            ("states to ITRF, no covariance", median_time(lambda: plain.in_frame("ITRF"), repeats)),
            ("states and covariance to ITRF", median_time(lambda: carried.in_frame("ITRF"), repeats)),
            ("OEM of the states", median_time(lambda: plain.write(io.StringIO(), "oem"), repeats)),
            ("OEM with covariance blocks", median_time(lambda: carried.write(io.StringIO(), "oem"), repeats))]
    worst, sampled, once, linear = monte_carlo(count)
    sigma = carried.sigma()
    print(f"## Covariance (`bench/covariance.py`)\n\nRun {time.strftime('%Y-%m-%d %H:%M')} with "
          f"`python bench/covariance.py{' --quick' if args.quick else ''}` (python {platform.python_version()}, "
          f"numpy {np.__version__}): an ISS-like LEO day from {START} UTC, default forces, rk1012, "
          f"{len(plain)} points; P0 = 10 m and 1 cm/s on each axis.\n")
    print("| operation | time (ms) |\n|---|---|")
    for name, seconds in rows:
        print(f"| {name} | {seconds * 1e3:.2f} |")
    times = dict(rows)
    print(f"\n- covariance=P0 / stm=True: {times['covariance=P0 (stm=True underneath)'] / times['stm=True']:.2f}; "
          f"stm=True / plain: {times['stm=True'] / times['plain run, every 60 s']:.2f}")
    print(f"- RTN with covariance / without: {times['states and covariance to RTN'] / times['states to RTN (reference: itself), no covariance']:.2f}; "
          f"ITRF: {times['states and covariance to ITRF'] / times['states to ITRF, no covariance']:.2f}; "
          f"OEM: {times['OEM with covariance blocks'] / times['OEM of the states']:.2f}")
    print(f"- Monte-Carlo: {count} perturbed states through propagate_many in {sampled:.2f} s against one "
          f"covariance run in {once * 1e3:.1f} ms ({sampled / once:.0f}x); the sample covariance at the end "
          f"differs from Phi P0 Phi^T by at most {worst:.2f} standard errors of a sample covariance over its 21 "
          f"entries")
    print(f"- 1-sigma after the day: radial {sigma.position[-1, 0]:.1f} m, along-track "
          f"{sigma.position[-1, 1]:.1f} m, cross-track {sigma.position[-1, 2]:.1f} m; "
          f"position in GCRF {math.sqrt(np.trace(linear[:3, :3])):.1f} m")


if __name__ == "__main__":
    main()
