"""Writing a fleet's files: the propagation against writing one file per satellite, serially in
Python, with the engine formatting the CSV rows, on threads and on forked processes.

    python bench/files.py [--satellites 3000] [--formats csv,oem] [--json FILE]

Each satellite is a one-day LEO propagation with states every 60 s (1,441 points a file), the
fleet of ``propagate-many``; files go to a temporary directory (the page cache, not the disk's
rate, on a machine with memory to spare). Each way is timed once, in turn, and the ratio of
writing to propagating is what ``bench/RESULTS.md`` records.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import morvantic
from morvantic import _parallel_files, _text
from morvantic._host import cores
from morvantic.formats import FORMATS, Ephemeris, Metadata, open_atomically

from peers import machine


def fleet(count):
    k = np.arange(count)
    return morvantic.state_from_elements(6778137.0, 0.0005, 51.64, (k * 137.508) % 360.0, 40.0, (k * 97.3) % 360.0,
                                         degrees=True)


def python_rows(*args):
    return None  # the writer's own row-by-row path, as before the engine formatted rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--satellites", type=int, default=3000)
    parser.add_argument("--formats", default="csv,oem")
    parser.add_argument("--json")
    args = parser.parse_args()
    n = cores()
    began = time.perf_counter()
    trajectories = morvantic.propagate_many(fleet(args.satellites), "2024-03-01T00:00:00", duration=86400.0,
                                            every=60.0)
    propagation = time.perf_counter() - began
    results = {"satellites": args.satellites, "points_per_file": len(trajectories[0]), "cores": n,
               "propagation_s": propagation, "machine": machine(), "writing": {}}
    print(f"propagation of {args.satellites} satellites: {propagation:.2f} s on {n} cores")
    directory = tempfile.mkdtemp(prefix="morvantic-files-")
    try:
        for name in args.formats.split(","):
            entry = FORMATS[name]
            metadata = Metadata(object_name="SAT", object_id="SAT", frame="GCRF", time_system="UTC")

            def write(k, entry=entry, metadata=metadata):
                with open_atomically(os.path.join(directory, f"{k}{entry.extension}")) as stream:
                    entry.write(stream, Ephemeris(trajectories[k], 0.0), metadata)
                return 1

            ways = {"serial": lambda: sum(map(write, range(args.satellites))),
                    f"{n} threads": lambda: sum(concurrent.futures.ThreadPoolExecutor(n).map(
                        write, range(args.satellites))),
                    f"{n} processes": lambda: _parallel_files.write_files(args.satellites, write, n)}
            if name == "csv":
                engine_rows = _text.csv_rows
                ways = {"serial, rows in Python": ways["serial"], **ways,
                        f"{n} processes, rows in Python": ways[f"{n} processes"]}
            for way, run in ways.items():
                if name == "csv":
                    _text.csv_rows = python_rows if "rows in Python" in way else engine_rows
                if name != "csv" and way == "serial" and args.satellites > 600:
                    # A fifth of the fleet, scaled: the Python writers take a minute for all of it.
                    start = time.perf_counter()
                    sum(map(write, range(args.satellites // 5)))
                    seconds = 5 * (time.perf_counter() - start)
                else:
                    start = time.perf_counter()
                    assert run() == args.satellites
                    seconds = time.perf_counter() - start
                results["writing"][f"{name}, {way}"] = seconds
                print(f"{name:>4} {way:<32} {seconds:7.2f} s  {seconds / propagation:6.2f} x the propagation")
            if name == "csv":
                _text.csv_rows = engine_rows
    finally:
        shutil.rmtree(directory)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    sys.exit(main())
