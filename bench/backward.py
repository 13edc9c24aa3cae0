"""Runs back in time against forward runs, as ratios measured side by side in one run.

    python bench/backward.py                          # backward / forward in this build
    python bench/backward.py --against OTHER_PYTHON   # and forward runs here / in another build
    python bench/backward.py --quick                  # smoke run

- the same day of LEO propagated back from its end and forward from its start, for each case
  (a method, a force model, an output mode, events): a backward run should cost what the
  forward one does (information; target <= 1.05);
- with --against, the forward cases in this build against the same in another interpreter's
  installed morvantic (the tree before backward runs), alternated in rounds: nothing that
  worked gets slower (target <= 1.03).
Nothing here is a timed test; the verdicts are information.
"""

import argparse
import json
import subprocess
import sys
import time

START = "2024-03-01T00:00:00"
DAY = 86400.0

# name: (method, force model (a name of _FORCES) or None for the default, options)
CASES = {
    "rk1012, default model, points": ("rk1012", None, {}),
    "rk1012, default model, every=60": ("rk1012", None, {"every": 60.0}),
    "rk1012, library model, final": ("rk1012", "library", {"output": "final"}),
    "yoshida8 at 30 s, default model": ("yoshida8", None, {"step": 30.0}),
    "taylor, default model": ("taylor", None, {}),
    "rk1012, EGM 8x8 + Sun + Moon + NRLMSISE-00 drag": ("rk1012", "full", {}),
    "rk1012, node and apsis events": ("rk1012", None, {"events": "node,apsis"}),
}


def _forces(name):
    from morvantic import forces as fm

    if name == "library":
        return [fm.PointMass(), fm.J2(pole="z")]
    return [fm.Gravity(degree=8, order=8), fm.ThirdBody("sun"), fm.ThirdBody("moon"), fm.Drag("nrlmsise00")]


def _run(case, direction, repeats):
    import morvantic
    from morvantic import events as ev

    method, forces, options = CASES[case]
    options = dict(options)
    if "events" in options:
        options["events"] = [ev.Node(), ev.Apsis()]
    state = morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 10.0, degrees=True)
    model = _forces(forces) if forces else None
    craft = morvantic.Spacecraft(mass=100.0, drag_coefficient=2.2, aerodynamic_area=2.0)
    start = morvantic.Epoch(START) + (0.0 if direction > 0 else DAY)  # both parsed once, outside the timing

    def once():
        morvantic.propagate(state, start, duration=direction * DAY, method=method, forces=model, spacecraft=craft,
                            **options)

    once()  # the model's tracks made and cached, as in a long session
    times = []
    for _ in range(repeats):
        begin = time.perf_counter()
        once()
        times.append(time.perf_counter() - begin)
    return min(times)


def forward_times(repeats):
    return {case: _run(case, 1.0, repeats) for case in CASES}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--against", metavar="PYTHON", help="another interpreter with morvantic installed")
    parser.add_argument("--forward-times", type=int, metavar="REPEATS", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.forward_times:
        print(json.dumps(forward_times(args.forward_times)))
        return
    repeats = 2 if args.quick else 9
    print("| case | forward | backward | backward / forward |")
    print("|---|---|---|---|")
    for case in CASES:
        best = {1.0: float("inf"), -1.0: float("inf")}
        for _ in range(1 if args.quick else 3):  # alternated, so that a load change hits both
            for direction in (1.0, -1.0):
                best[direction] = min(best[direction], _run(case, direction, repeats))
        print(f"| {case} | {best[1.0] * 1e3:.3f} ms | {best[-1.0] * 1e3:.3f} ms | {best[-1.0] / best[1.0]:.3f} |")
    if args.against:
        here, there = {}, {}
        for _ in range(1 if args.quick else 5):
            for python, into in ((sys.executable, here), (args.against, there)):
                out = subprocess.run([python, __file__, "--forward-times", str(repeats)], capture_output=True,
                                     text=True, check=True)
                for case, seconds in json.loads(out.stdout).items():
                    into[case] = min(into.get(case, float("inf")), seconds)
        print()
        print("| forward case | this build | the other | this / other |")
        print("|---|---|---|---|")
        for case in CASES:
            print(f"| {case} | {here[case] * 1e3:.3f} ms | {there[case] * 1e3:.3f} ms | {here[case] / there[case]:.3f} |")


if __name__ == "__main__":
    main()
