"""What an OEM's measured interpolation degree costs: files written with and without it, side by side.

    python bench/deliverables.py [--quick] [--json FILE]

One day of the ISS-like LEO (``peers.WORKLOADS``) from 2024-03-01, written as an OEM every 60 s
(1441 points) with ``Trajectory.to_oem`` into memory, in GCRF and in ITRF: as written (the
degree measured on the file) and with the measure left out (the header without INTERPOLATION),
timed round-robin in one run (``peers.side_by_side``). The target: at most 1.05 times the file
without the measure in GCRF. Prints markdown; writes nothing else.
"""

import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
from morvantic import formats  # noqa: E402

import peers  # noqa: E402

START = morvantic.Epoch("2024-03-01T00:00:00")
TARGET = 1.05


def _write(trajectory, frame, measured):
    def run():
        if not measured:
            formats.measured_degree, saved = (lambda ephemeris, frame: None), formats.measured_degree
        try:
            trajectory.to_oem(io.StringIO(), frame=frame, every=60.0)
        finally:
            if not measured:
                formats.measured_degree = saved
    return run


def measure(quick):
    trajectory = morvantic.propagate(peers.workload_state("leo_iss"), START, duration=86400.0)
    runs = {(frame, measured): _write(trajectory, frame, measured) for frame in ("GCRF", "ITRF")
            for measured in (True, False)}
    seconds = peers.side_by_side(runs, 3 if quick else 15, 0.01 if quick else 0.2)
    return {f"{frame} {'measured' if measured else 'without'}": value for (frame, measured), value in seconds.items()}


def markdown(results, quick=False):
    lines = ["| frame | ms with the degree measured | ms without | ratio |", "|---|---|---|---|"]
    ratios = {}
    for frame in ("GCRF", "ITRF"):
        with_, without = results[f"{frame} measured"], results[f"{frame} without"]
        ratios[frame] = with_ / without
        lines.append(f"| {frame} | {with_ * 1e3:.3g} | {without * 1e3:.3g} | {ratios[frame]:.3f} |")
    lines += ["", f"GCRF: {ratios['GCRF']:.3f} times the file without the measure, "
              f"{'within' if ratios['GCRF'] <= TARGET else 'above'} the target of {TARGET}."]
    return "\n".join(lines)


def main(argv=None):
    return peers.command(__doc__.splitlines()[0], measure, markdown, "smoke run: fewer, shorter repetitions",
                         argv=argv)


if __name__ == "__main__":
    main()
