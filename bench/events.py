"""What events cost: a day of LEO with and without them, timed side by side.

    python bench/events.py [--quick] [--json FILE]

One day of the ISS-like LEO (``peers.WORKLOADS``) from 2024-03-01 through ``morvantic.propagate``
(the Python API included), each method at its default tolerance: with impact, node, apsis and
eclipse events, with impact alone (the default), with each of the others alone, with a station's
passes, with the node as a custom event, and without any (``impact=False``). The runs
are interleaved, one batch of each in turn (``peers.side_by_side``), and each ratio is taken
from the medians and from the minima of the same repetitions. The target for rk1012 with the
four events is at most 1.25 times the run without. Prints markdown; writes nothing else.
"""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
from morvantic import events  # noqa: E402

import peers  # noqa: E402

START = morvantic.Epoch("2024-03-01T00:00:00")
DAYS = 1.0
STATION = morvantic.GroundStation(52.22, 4.42, 30.0, name="Noordwijk")
METHODS = ("rk1012", "taylor")
TARGET = 1.25
SETS = {  # name -> (events, impact); each of the four alone shows where the time goes
    "impact, node, apsis, eclipse": (lambda: [events.Node(), events.Apsis(), events.Eclipse()], True),
    "impact alone": (lambda: None, True),
    "node alone": (lambda: [events.Node()], False),
    "apsis alone": (lambda: [events.Apsis()], False),
    "eclipse alone": (lambda: [events.Eclipse()], False),
    # A station's passes, and the node as a custom function of Python's: what the built-in one costs.
    "pass alone": (lambda: [events.StationPass(STATION)], False),
    "custom node alone": (lambda: [events.Custom(lambda t, y: y[:, 2], name="z")], False),
    "none": (lambda: None, False),
}


def run_of(state, method, name):
    chosen, impact = SETS[name]
    return lambda: morvantic.propagate(state, START, duration=DAYS * 86400.0, method=method, events=chosen(),
                                       impact=impact)


def measure(quick):
    state = peers.workload_state("leo_iss")
    repeats = 3 if quick else 21
    results = {}
    for method in METHODS:
        runs = {name: run_of(state, method, name) for name in SETS}
        samples = {name: [] for name in runs}
        for _ in range(repeats):  # one batch of each in turn
            for name, seconds in peers.side_by_side(runs, 1, 0.005 if quick else 0.05).items():
                samples[name].append(seconds)
        trajectory = runs["impact, node, apsis, eclipse"]()
        results[method] = {
            "steps": int(trajectory.steps), "events": len(trajectory.events),
            "seconds": {name: {"median": statistics.median(s), "min": min(s)} for name, s in samples.items()},
        }
    return results


def markdown(results):
    lines = ["| method | events | ms median | ms min | ratio (median) | ratio (min) |", "|---|---|---|---|---|---|"]
    for method, row in results.items():
        bare = row["seconds"]["none"]
        for name, seconds in row["seconds"].items():
            ratios = ["-", "-"] if name == "none" else [f"{seconds[k] / bare[k]:.3f}" for k in ("median", "min")]
            lines.append(f"| {method} | {name} | {seconds['median'] * 1e3:.3g} | {seconds['min'] * 1e3:.3g} | "
                         f"{ratios[0]} | {ratios[1]} |")
    rk = results["rk1012"]["seconds"]
    ratio = rk["impact, node, apsis, eclipse"]["median"] / rk["none"]["median"]
    lines += ["", f"Steps with the four events: " + ", ".join(
        f"{method} {row['steps']} ({row['events']} events)" for method, row in results.items()) + ".",
        f"rk1012 with the four events: {ratio:.3f} times the run without, "
        f"{'within' if ratio <= TARGET else 'above'} the target of {TARGET}."]
    return "\n".join(lines)


def main(argv=None):
    return peers.command(__doc__.splitlines()[0], measure, lambda results, quick: markdown(results),
                         "smoke run: fewer, shorter repetitions", argv=argv)


if __name__ == "__main__":
    main()
