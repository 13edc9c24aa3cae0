"""Earth-fixed states and epochs: their cost, and their agreement with astropy.

    python bench/frames.py           # full run, markdown on standard output
    python bench/frames.py --quick   # smoke run

- 100,000 states of a one-day LEO to ITRF with morvantic.frames.convert (target 0.5 s), and
  the same through astropy's GCRS to ITRS for scale; their largest difference in position;
- the parts of that time: the epochs' scale conversions, the CIP on interpolation nodes, the
  matrices, and geodetic coordinates of the same positions;
- Trajectory.epochs and Trajectory.utc of the 100,000 points.
Nothing here is a timed test; the verdicts are information.
"""

import argparse
import os
import platform
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import morvantic  # noqa: E402
from engine import best_of as median_time  # noqa: E402  the median of repeated calls
from morvantic import frames  # noqa: E402

LEO = morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 247.46, 130.54, 325.03, degrees=True)
TARGET = 0.5  # s for 100,000 states to ITRF


def astropy_itrs(states, epochs):
    import astropy.units as u
    import astropy_iers_data
    from astropy.coordinates import GCRS, ITRS, CartesianRepresentation
    from astropy.utils import iers

    with iers.conf.set_temp("auto_download", False), \
            iers.earth_orientation_table.set(iers.IERS_A.open(astropy_iers_data.IERS_A_FILE)):
        time_ = epochs.to_astropy()
        gcrs = GCRS(CartesianRepresentation(states[:, :3].T * u.m), obstime=time_)
        return gcrs.transform_to(ITRS(obstime=time_)).cartesian.xyz.to_value(u.m).T


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer states and repeats")
    args = parser.parse_args()
    count, repeats = (10_000, 3) if args.quick else (100_000, 7)

    trajectory = morvantic.propagate(LEO, "2024-03-01T00:00:00", duration=86400.0)
    t = np.linspace(0.0, 86400.0, count)
    states = trajectory.sample(t)
    epochs = trajectory.epoch + t
    itrf = frames.convert(states, epochs, "ITRF")

    rows = [("to ITRF, positions and velocities (frames.convert)", median_time(
        lambda: frames.convert(states, epochs, "ITRF"), repeats))]
    rows.append(("  of which the epochs to TT and UTC", median_time(lambda: (epochs.tt, epochs.utc), repeats)))
    tt = epochs.tt
    rows.append(("  of which the CIP's X, Y, s (on nodes every 90 min)", median_time(
        lambda: frames._cip(tt.jd1, tt.jd2), repeats)))
    rows.append(("geodetic coordinates of the ITRF positions", median_time(
        lambda: frames.geodetic_from_itrf(itrf.position), repeats)))
    sampled = morvantic.propagate(LEO, "2024-03-01T00:00:00", duration=86400.0, every=86400.0 / (count - 1))
    rows.append((f"Trajectory.epochs of {len(sampled):,} points", median_time(lambda: sampled.epochs, repeats)))
    rows.append((f"Trajectory.utc of {len(sampled):,} points", median_time(lambda: sampled.utc, repeats)))

    agreement = None
    try:
        start = time.perf_counter()
        theirs = astropy_itrs(states, epochs)
        astropy_seconds = time.perf_counter() - start
        agreement = float(np.abs(theirs - itrf.position).max())
        rows.append(("astropy GCRS to ITRS, positions only, for scale", astropy_seconds))
    except ImportError:
        pass

    print(f"Run {time.strftime('%Y-%m-%d %H:%M')} with `python bench/frames.py{' --quick' if args.quick else ''}`; "
          f"{platform.processor() or platform.machine()}, python {platform.python_version()}, numpy "
          f"{np.__version__}; {count:,} states of a one-day LEO from 2024-03-01T00:00:00 UTC.\n")
    print("| operation | time (ms) |")
    print("|---|---|")
    for name, seconds in rows:
        print(f"| {name} | {seconds * 1e3:.1f} |")
    convert = rows[0][1] * 100_000 / count
    print(f"\nTo ITRF: {convert:.3f} s for 100,000 states (target {TARGET} s): "
          f"{'met' if convert <= TARGET else 'missed'}.")
    if agreement is not None:
        print(f"Largest difference from astropy's ITRS position (same IERS table): {agreement:.2e} m.")
    print(f"Earth orientation: {itrf.metadata['earth_orientation']}.")


if __name__ == "__main__":
    main()
