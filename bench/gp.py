"""GP data: SGP4 states against the sgp4 package's own, TEME against astropy, catalogue throughput
against SatrecArray called directly, and fits of a TLE to a numerical day.

    python bench/gp.py            # 30,000 objects at 1,440 times
    python bench/gp.py --quick    # 3,000 objects

Ratios are measured side by side in one run; the printout is a markdown section for RESULTS.md.
"""

import argparse
import concurrent.futures
import math
import mmap
import multiprocessing
import os
import tempfile
import time

import numpy as np
from sgp4.api import Satrec, SatrecArray
from sgp4.io import fix_checksum

import morvantic
from morvantic import gp
from morvantic._host import cores
from morvantic.frames import convert

VERIFICATION = os.path.join(os.path.dirname(__import__("sgp4").__file__), "SGP4-VER.TLE")


def verification_cases():
    """(entry, start, stop, step in minutes) of each case of Vallado's verification file."""
    lines = open(VERIFICATION).read().splitlines()
    ranges = {}
    for line in lines:
        if line.startswith("2 ") and len(line) > 69 and line[69:].split():
            start, stop, step = (float(v) for v in line[69:].split()[:3])
            ranges[line[:69]] = (start, stop, step)
    catalogue = gp.read(VERIFICATION, on_error="skip")
    return [(entry, *ranges[entry.record[2]]) for entry in catalogue if entry.record[2] in ranges]


def accuracy():
    worst, cases, samples, failed = 0.0, 0, 0, 0
    for entry, start, stop, step in verification_cases():
        first = entry.epoch + start * 60.0
        try:
            trajectory = morvantic.propagate(entry, first, duration=(stop - start) * 60.0, method="sgp4",
                                             every=step * 60.0)
        except morvantic.PropagationError:
            failed += 1  # the file's cases that end in an SGP4 error (decay, eccentricity)
            continue
        utc = trajectory.epochs.utc
        error, r, v = entry.satrec().sgp4_array(np.ravel(utc.jd1), np.ravel(utc.jd2))
        expected = convert(np.hstack((r, v)) * 1000.0, trajectory.epochs, "GCRF", source="TEME").y
        worst = max(worst, float(np.abs(trajectory.y - expected).max()))
        cases, samples = cases + 1, samples + len(trajectory)
    return worst, cases, samples, failed


def against_astropy():
    from astropy import units as u
    from astropy.coordinates import GCRS, TEME, CartesianDifferential, CartesianRepresentation
    from astropy.time import Time

    rows = []
    rng = np.random.default_rng(1)
    for orbit, radius, speed in (("LEO", 6.878e6, 7612.0), ("GEO", 4.2164e7, 3075.0)):
        for year in (1990, 2024):
            d = rng.normal(size=(200, 3))
            r = d / np.linalg.norm(d, axis=1)[:, None] * radius
            v = np.cross([0.0, 0.0, 1.0], r)
            v = v / np.linalg.norm(v, axis=1)[:, None] * speed
            epochs = morvantic.Epoch(f"{year}-03-01T00:00:00", "UTC") + np.linspace(0.0, 365 * 86400.0, 200)
            ours = convert(np.hstack((r, v)), epochs, "GCRF", source="TEME", earth_orientation="iers")
            time_ = Time(np.ravel(epochs.jd1), np.ravel(epochs.jd2), format="jd", scale="utc")
            theirs = TEME(CartesianRepresentation(r.T * u.m, differentials=CartesianDifferential(v.T * u.m / u.s)),
                          obstime=time_).transform_to(GCRS(obstime=time_))
            rows.append((orbit, year, float(np.abs(theirs.cartesian.xyz.to_value(u.m).T - ours.position).max()),
                         float(np.abs(theirs.velocity.d_xyz.to_value(u.m / u.s).T - ours.velocity).max())))
    return rows


def catalogue(count):
    """A synthetic catalogue: LEO to GEO mean motions, every angle spread, B* from 0 to 1e-4."""
    rng = np.random.default_rng(2)
    lines = []
    for k in range(count):
        n = rng.choice([rng.uniform(11.0, 15.9), rng.uniform(1.9, 2.1), rng.uniform(0.99, 1.01)], p=[0.8, 0.1, 0.1])
        e = rng.uniform(0.0, 0.02) if n > 3 else rng.uniform(0.0, 0.7 if n > 1.5 else 0.001)
        line1 = fix_checksum(f"1 {k + 10000:05d}U 24001A   24001.{rng.integers(0, 99999999):08d}  .00000000  "
                             f"00000-0  {rng.integers(0, 99999):05d}-4 0  999")
        line2 = fix_checksum(f"2 {k + 10000:05d} {rng.uniform(0, 120):8.4f} {rng.uniform(0, 360):8.4f} "
                             f"{int(e * 1e7):07d} {rng.uniform(0, 360):8.4f} {rng.uniform(0, 360):8.4f} "
                             f"{n:11.8f}    1")
        lines += [line1, line2]
    return gp.read("\n".join(lines) + "\n")


def _direct(path, shape, first, records, jd, fr):
    """SatrecArray.sgp4 of a block of satellites into the shared array of positions and velocities."""
    with open(path, "r+b") as stream:
        mapped = mmap.mmap(stream.fileno(), 0)
    out = np.frombuffer(mapped, dtype=np.float64).reshape(shape)
    satrecs = [Satrec.twoline2rv(r[1], r[2]) for r in records]
    e, r, v = SatrecArray(satrecs).sgp4(jd, fr)
    out[first:first + len(records), :, :3] = r
    out[first:first + len(records), :, 3:] = v
    del out
    mapped.close()


def direct(entries, jd, fr, pool, workers):
    shape = (len(entries), len(jd), 6)
    handle, path = tempfile.mkstemp(dir="/dev/shm")
    os.ftruncate(handle, int(np.prod(shape)) * 8)
    mapped = mmap.mmap(handle, int(np.prod(shape)) * 8)
    os.close(handle)
    records = [entry.record for entry in entries]
    block = max(1, min(1024, math.ceil(len(entries) / (4 * workers))))
    began = time.perf_counter()
    list(pool.map(_direct, *zip(*[(path, shape, k, records[k:k + block], jd, fr)
                                  for k in range(0, len(entries), block)])))
    seconds = time.perf_counter() - began
    os.unlink(path)
    del mapped
    return seconds


def _cpu(pool):
    """CPU seconds the pool's processes and this one have used: a measure the machine's other
    work does not change, where wall-clock time does."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = time.process_time()
    for pid in list(pool._processes):
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / ticks
    return total


def _resident():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def throughput(count, times, workers, rounds=5):
    """(our seconds, SatrecArray's seconds, resident memory over the arrays, failures) of each of
    ``rounds`` rounds, the two taken in turn so that a change in the machine's load hits both."""
    entries = list(catalogue(count))
    start = morvantic.Epoch("2024-01-02T00:00:00", "UTC")
    duration = (times - 1) * 60.0
    utc = (start + np.arange(times) * 60.0).utc
    jd, fr = np.ravel(utc.jd1).astype(float), np.ravel(utc.jd2).astype(float)
    # Both pools of processes started and each worker's imports done, as in a session's later calls.
    morvantic.propagate_many(entries[:workers * 1024], start, duration=60.0, method="sgp4", workers=workers,
                             on_error="skip")
    rows = []
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        direct(entries[:workers * 64], jd[:2], fr[:2], pool, workers)
        for _ in range(rounds):
            from morvantic.gp import propagation

            before = _resident()
            cpu = _cpu(propagation._POOL[0][1])
            began = time.perf_counter()
            results = morvantic.propagate_many(entries, start, duration=duration, method="sgp4", every=60.0,
                                               workers=workers, on_error="skip")
            ours = time.perf_counter() - began
            ours_cpu = _cpu(propagation._POOL[0][1]) - cpu
            # The workers wrote the states into a shared mapping: they count once this process reads them.
            sum(float(r.y.sum()) for r in results if isinstance(r, morvantic.Trajectory))
            held = _resident() - before
            arrays = sum(r.y.nbytes for r in results if isinstance(r, morvantic.Trajectory)) + results[0].t.nbytes * 2
            failed = sum(isinstance(r, BaseException) for r in results)
            del results
            cpu = _cpu(pool)
            theirs = direct(entries, jd, fr, pool, workers)
            theirs_cpu = _cpu(pool) - cpu
            rows.append((ours, theirs, held / arrays, failed, ours_cpu, theirs_cpu))
    return rows


def fitting():
    rows = []
    epoch = morvantic.Epoch("2024-01-01T00:00:00", "UTC")
    for name, elements in (("500 km, e 0.001, i 51.6", (6878137.0, 0.001, 51.6, 30.0, 40.0, 50.0)),
                           ("500 km SSO, e 0.0001", (6878137.0, 0.0001, 97.4, 120.0, 0.0, 10.0)),
                           ("800 km, e 0.01, i 70", (7178137.0, 0.01, 70.0, 200.0, 90.0, 0.0))):
        state = morvantic.state_from_elements(*elements, degrees=True)
        day = morvantic.propagate(state, epoch, duration=86400.0, method="taylor", every=60.0)
        began = time.perf_counter()
        result = gp.fit(day)
        rows.append((name, result.rms, result.iterations, result.converged, time.perf_counter() - began))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--objects", type=int, default=None)
    args = parser.parse_args()
    count = args.objects or (3000 if args.quick else 30000)
    workers = cores()
    worst, cases, samples, failed = accuracy()
    print(f"SGP4 against the sgp4 package's sgp4() turned into GCRF: {cases} verification cases, {samples} states, "
          f"largest difference {worst:.3g} m ({failed} cases end in an SGP4 error within their range)\n")
    print("| orbit | year | position vs astropy (m) | velocity vs astropy (m/s) |\n|---|---|---|---|")
    for orbit, year, dr, dv in against_astropy():
        print(f"| {orbit} | {year} | {dr:.2g} | {dv:.2g} |")
    rows = throughput(count, 1440, workers)
    ours, theirs = (float(np.median([row[k] for row in rows])) for k in (0, 1))
    fastest = min(row[1] for row in rows) / min(row[0] for row in rows)
    ours_cpu, theirs_cpu = (float(np.median([row[k] for row in rows])) for k in (4, 5))
    memory, failed = max(row[2] for row in rows), rows[0][3]
    rate = count * 1440 / ours / workers
    print(f"\nCatalogue of {count} objects at 1440 times on {workers} processes, {len(rows)} rounds taken in turn "
          f"(load average {os.getloadavg()[0]:.1f} at the end): morvantic {ours:.2f} s median "
          f"({rate:.3g} satellite-times per second per core, frames and Trajectory objects included), "
          f"SatrecArray.sgp4 directly {theirs:.2f} s: ratio {theirs / ours:.2f} (target >= 0.9; rounds "
          f"{', '.join(f'{row[1] / row[0]:.2f}' for row in rows)}; of the fastest rounds {fastest:.2f}); CPU seconds "
          f"{ours_cpu:.1f} against {theirs_cpu:.1f}, ratio {theirs_cpu / ours_cpu:.2f} "
          f"({count * 1440 / ours_cpu:.3g} satellite-times per CPU second); resident memory of the result {memory:.2f}x its "
          f"arrays (target <= 1.2); {failed} objects end in an SGP4 error")
    print("\n| orbit (taylor day, every 60 s, fitted every 600 s) | RMS (m) | iterations | converged | s |\n"
          "|---|---|---|---|---|")
    for name, rms, iterations, converged, seconds in fitting():
        print(f"| {name} | {rms:.0f} | {iterations} | {converged} | {seconds:.2f} |")


if __name__ == "__main__":
    main()
