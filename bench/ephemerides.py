"""The bodies' ephemerides and force terms: accuracy against DE440, cost, and the tracks.

    python bench/ephemerides.py [--quick]

- Accuracy: pyerfa (epv00 for the Sun, moon98 for the Moon) and DE421 against DE440 over
  1950-2050 (position and velocity), and what pyerfa's error does to the third-body
  accelerations at LEO, MEO and GEO: their largest relative change, and the displacement it
  would build over three days, twice integrated along the unperturbed orbit (an estimate of
  how far the default moves a result; the propagation with the forces gives the real figure).
- Tracks: the cubic Hermite interpolation's largest error against DE440 over a year, by step.
- Cost: seconds per epoch of each ephemeris over 10,000 epochs and for one, the tracks of a
  day (the Sun and the Moon at their default steps; made afresh, and from the nodes cached for
  runs over the same days) against a one-day GEO propagation with rk1012 at its defaults (point
  mass and J2) and with EGM96 12x12 at tol 1e-6 (the least a run with these forces costs), side by
  side (target: at most 5 % of the run with the forces), and the engine's accelerations
  over 100,000 positions against its point-mass-and-J2 model over the same.
Prints markdown; writes nothing.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import morvantic  # noqa: E402
from morvantic import body_forces, ephemerides, force_model  # noqa: E402
from morvantic.epochs import Epoch  # noqa: E402

import peers  # noqa: E402

J2000 = 2451545.0
START = Epoch("2024-03-01T00:00:00")
DAY = 86400.0
ORBITS = {"LEO (6778 km)": 6778137.0, "MEO (GPS, 26560 km)": 26560e3, "GEO (42164 km)": 42164e3}


def accuracy(count):
    t = J2000 + np.linspace(-18262.0, 18262.0, count)
    rows = ["| body | ephemeris | max position error | rms | max relative | max velocity error |",
            "|---|---|---|---|---|---|"]
    for body, others in (("sun", ("erfa", "de421")), ("moon", ("erfa", "de421")), ("venus", ("de421",)),
                         ("jupiter", ("de421",))):
        p440, v440 = ephemerides.state(body, t, ephemeris="de440")
        for other in others:
            p, v = ephemerides.state(body, t, ephemeris=other)
            d = np.linalg.norm(p - p440, axis=1)
            rows.append(f"| {body} | {other} | {d.max():.4g} m | {np.sqrt((d * d).mean()):.4g} m | "
                        f"{(d / np.linalg.norm(p440, axis=1)).max():.2g} | "
                        f"{np.linalg.norm(v - v440, axis=1).max():.3g} m/s |")
    return "\n".join(rows)


def effect(days=3.0, count=2001):
    """The relative change of each body's pull, pyerfa against DE440, and the displacement the
    difference builds over ``days`` along a circular equatorial orbit."""
    rows = ["| orbit | body | pull (m/s^2) | max relative change | displacement over 3 days |", "|---|---|---|---|---|"]
    t = np.linspace(0.0, days * DAY, count)
    epochs = START + t
    for name, radius in ORBITS.items():
        n = np.sqrt(morvantic.EARTH_MU / radius ** 3)
        x = radius * np.column_stack((np.cos(n * t), np.sin(n * t), np.zeros_like(t)))
        for body in ("sun", "moon"):
            precise = body_forces.ThirdBody(body, ephemeris="de440").acceleration(x, epochs)
            default = body_forces.ThirdBody(body).acceleration(x, epochs)
            delta = default - precise
            size = np.linalg.norm(precise, axis=1)
            h = t[1] - t[0]
            velocity = np.cumsum(delta, axis=0) * h
            displacement = np.cumsum(velocity, axis=0) * h
            rows.append(f"| {name} | {body} | {size.max():.3g} | {(np.linalg.norm(delta, axis=1) / size).max():.2g} | "
                        f"{np.linalg.norm(displacement, axis=1).max():.3g} m |")
    return "\n".join(rows)


def tracks(quick):
    rows = ["| body | step | nodes a day | max error over a year | relative |", "|---|---|---|---|---|"]
    span = (60 if quick else 365) * DAY
    t = np.linspace(0.0, span, 50001 if quick else 200001)
    for body, steps in (("sun", (3 * 3600, 6 * 3600, 12 * 3600, DAY)), ("moon", (900, 1800, 3600, 7200)),
                        ("venus", (DAY,)), ("jupiter", (DAY,))):
        truth = ephemerides.position(body, START + t, ephemeris="de440")
        for step in steps:
            track = ephemerides.track(body, START, span, step=step, ephemeris="de440")
            error = np.linalg.norm(track.at(t) - truth, axis=1)
            default = " (default)" if step == ephemerides.TRACK_STEPS[body] else ""
            rows.append(f"| {body} | {step / 3600:g} h{default} | {DAY / step:g} | {error.max():.3g} m | "
                        f"{(error / np.linalg.norm(truth, axis=1)).max():.2g} |")
    return "\n".join(rows)


def timed(run, repeats):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def cost(quick):
    repeats = 5 if quick else 21
    rows = ["| what | time | per epoch or point |", "|---|---|---|"]
    many = START + np.linspace(0.0, 30 * DAY, 10000)
    for ephemeris in ("erfa", "de440", "de421"):
        for body in ("sun", "moon"):
            seconds = timed(lambda: ephemerides.state(body, many, ephemeris=ephemeris), repeats)
            one = timed(lambda: ephemerides.state(body, START, ephemeris=ephemeris), repeats * 5)
            rows.append(f"| {body}, {ephemeris}, 10,000 epochs / one epoch | {seconds * 1e3:.3g} ms / "
                        f"{one * 1e6:.3g} us | {seconds / 10000 * 1e6:.3g} us |")
    geo = morvantic.state_from_elements(42164e3, 0.0002, 0.05, 0.0, 0.0, 0.0, degrees=True)
    def fill(ephemeris, cold):
        def run():
            if cold:  # nodes made afresh, as for the first run over these days
                ephemerides._nodes.cache_clear()
            return [ephemerides.track(body, START, DAY, ephemeris=ephemeris) for body in ("sun", "moon")]
        return run

    from morvantic.forces import Gravity

    field = [Gravity("EGM96", 12, 12)]
    runs = {"one-day GEO, rk1012 at its defaults": lambda: morvantic.propagate(geo, START, duration=DAY),
            "one-day GEO, EGM96 12x12, rk1012 tol 1e-6": lambda: morvantic.propagate(geo, START, duration=DAY,
                                                                                      forces=field, tol=1e-6)}
    for ephemeris in ("erfa", "de440"):
        runs[f"tracks of a day, the Sun and the Moon, {ephemeris}, made afresh"] = fill(ephemeris, True)
        runs[f"tracks of a day, the Sun and the Moon, {ephemeris}, nodes cached"] = fill(ephemeris, False)
    times = peers.side_by_side(runs, repeats, 0.02)
    base = times["one-day GEO, rk1012 at its defaults"]
    field_day = times["one-day GEO, EGM96 12x12, rk1012 tol 1e-6"]
    ratios = []
    for name, seconds in times.items():
        rows.append(f"| {name} | {seconds * 1e3:.3g} ms | {seconds / base:.3f} of the GEO day, "
                    f"{seconds / field_day:.3f} of the 12x12 day |")
        ratios.append((name, seconds / field_day))
    n = 100000
    rng = np.random.default_rng(1)
    x = rng.normal(size=(n, 3))
    x *= (42164e3 / np.linalg.norm(x, axis=1))[:, None]
    sun = np.broadcast_to(ephemerides.position("sun", START), x.shape)
    moon = np.broadcast_to(ephemerides.position("moon", START), x.shape)
    evaluations = {
        "point mass and J2 (the engine's model)": lambda: force_model.acceleration(x),
        "the Sun's pull": lambda: body_forces.third_body_acceleration(x, sun, ephemerides.GM["sun"]),
        "the Moon's pull": lambda: body_forces.third_body_acceleration(x, moon, ephemerides.GM["moon"]),
        "radiation pressure, conical shadow": lambda: body_forces.solar_pressure_acceleration(x, sun, 1.3, 0.01),
        "radiation pressure, cylindrical shadow": lambda: body_forces.solar_pressure_acceleration(
            x, sun, 1.3, 0.01, "cylindrical"),
    }
    times = peers.side_by_side(evaluations, repeats, 0.05)
    for name, seconds in times.items():
        rows.append(f"| {name}, 100,000 GEO positions | {seconds * 1e3:.3g} ms | {seconds / n * 1e9:.3g} ns |")
    return "\n".join(rows), ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    print("### Ephemerides against DE440, 1950-2050\n")
    print(accuracy(501 if args.quick else 20001) + "\n")
    print("### What pyerfa's error does to the third body's pull\n")
    print(effect() + "\n")
    print("### Tracks: cubic Hermite against DE440\n")
    print(tracks(args.quick) + "\n")
    print("### Cost\n")
    table, ratios = cost(args.quick)
    print(table + "\n")
    for name, ratio in ratios[2:]:
        print(f"- {name}: {ratio:.3f} of the 12x12 GEO day (target <= 0.05 of a day with these forces, which "
              f"costs more): {'met' if ratio <= 0.05 else 'not met'}")


if __name__ == "__main__":
    main()
