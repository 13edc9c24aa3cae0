"""Fleets on a Dask LocalCluster written as Parquet, against propagate_many with the trajectories
kept in memory; threads against separate processes; the scheduler's cost per task; and a
projection of a 1,000,000-satellite fleet on N machines like this one.

    python bench/distributed.py [--quick] [--satellites N] [--dir DIR] [--json FILE]

Every satellite is a one-day LEO propagation at the package defaults (rk1012, tol 1e-9), states
every 60 s (1441 a satellite). The in-memory run is propagate_many on every core in a process of
its own (its peak memory is its own); the cluster has one single-threaded worker process per
core (the default of propagate_fleet), started before the clock starts. Both in one run, so the
ratio compares the same machine under the same load.
"""

import argparse
import json
import math
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import time


# This file has the name of Dask's package: import that before this directory goes on the path.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or ".") != _HERE]
import dask  # noqa: E402
import distributed  # noqa: E402

sys.path.insert(0, _HERE)

import morvantic  # noqa: E402
from morvantic import _arguments  # noqa: E402
from morvantic.distributed import default_chunk_size, propagate_fleet  # noqa: E402

from peers import machine  # noqa: E402
from scale import hardware_ceiling, leo_shell, scaling  # noqa: E402

DAY = dict(start=2460000.5, end=2460001.5)
EVERY = 60.0
MIB = 1 << 20


def leo_day():
    """The checked options of one satellite's day, as propagate_fleet sees them."""
    return _arguments.job(DAY["start"], DAY["end"], "rk1012", None, 1e-9, None)


def _peak_rss():
    """The peak resident memory of this process since it started its program (getrusage's
    ru_maxrss would count the parent's memory copied before the exec)."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


def _in_memory(count, results):
    states = leo_shell(count)
    began = time.perf_counter()
    trajectories = morvantic.propagate_many(states, DAY["start"], DAY["end"], every=EVERY)
    seconds = time.perf_counter() - began
    points = sum(map(len, trajectories))
    results.put({"seconds": seconds, "points": points, "peak_bytes": _peak_rss()})


def in_memory(count):
    """propagate_many over ``count`` satellites in a fresh process: time and its peak memory."""
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    process = context.Process(target=_in_memory, args=(count, results))
    process.start()
    row = results.get()
    process.join()
    row.update(satellites=count, satellites_per_second=count / row["seconds"])
    return row


def _nothing(value):
    return value


def scheduler_overhead(client, tasks):
    """Seconds a task costs the client and scheduler, from trivial tasks submitted at once."""
    client.gather(client.map(_nothing, range(50), pure=False))  # warm
    began = time.perf_counter()
    client.gather(client.map(_nothing, range(tasks), pure=False))
    return (time.perf_counter() - began) / tasks


def on_cluster(client, count, directory, chunk_size=None):
    states = leo_shell(count)
    out = os.path.join(directory, f"fleet-{count}")
    with distributed.get_task_stream(client) as stream:
        summary = propagate_fleet(states, DAY["start"], DAY["end"], client=client, every=EVERY, output=out,
                                  chunk_size=chunk_size)
    computes = [part["stop"] - part["start"] for task in stream.data for part in task["startstops"]
                if part["action"] == "compute" and str(task["key"]).startswith("morvantic-fleet")]
    peaks = sorted(client.run(_peak_rss).values())
    chunks = len(summary.files)
    chunk = math.ceil(count / chunks)
    row = {"satellites": count, "seconds": summary.seconds, "satellites_per_second": count / summary.seconds,
           "bytes": summary.bytes, "bytes_per_second": summary.bytes / summary.seconds, "points": summary.points,
           "chunks": chunks, "chunk_size": chunk, "chunk_seconds_median": statistics.median(computes),
           "chunk_seconds_max": max(computes), "worker_peak_bytes_max": peaks[-1],
           "worker_peak_bytes_median": statistics.median(peaks),
           "chunk_points_bytes": chunk * (summary.points / max(summary.written, 1)) * 64}
    shutil.rmtree(out)
    return row


def projection(row, workers_per_machine, overhead, satellites=1_000_000):
    """Run time of ``satellites`` on N machines, from the measured cost of a satellite within a
    chunk: the chunks propagate_fleet would choose, in waves over every worker, bounded below by
    the scheduler handling one task after another."""
    job = leo_day()
    per_satellite = row["chunk_seconds_median"] / row["chunk_size"]
    bytes_total = satellites * row["bytes"] / row["satellites"]
    rows = []
    for machines in (1, 4, 16, 64, 256):
        workers = workers_per_machine * machines
        chunk = default_chunk_size(job, EVERY, satellites, workers)
        chunks = math.ceil(satellites / chunk)
        waves = math.ceil(chunks / workers)
        seconds = max(waves * chunk * per_satellite, chunks * overhead)
        rows.append({"machines": machines, "chunk_size": chunk, "chunks": chunks, "seconds": seconds,
                     "scheduler_seconds": chunks * overhead, "bytes_per_second": bytes_total / seconds})
    return {"satellites": satellites, "bytes": bytes_total, "per_satellite_seconds": per_satellite, "rows": rows}


def markdown(result):
    lines = [f"## Fleets on a Dask cluster (`bench/distributed.py`)\n",
             f"{result['machine']['cpu']}, {result['machine']['os']}, Python "
             f"{result['machine']['versions']['python']}; {result['cores']} cores, load average {result['load'][0]:.2f} before and "
             f"{result['load_after'][0]:.2f} after; dask {result['dask']}, pyarrow {result['pyarrow']}; "
             f"{result['disk']}.\n",
             "### Threads against separate processes\n",
             f"{result['threads']['satellites']} LEO satellites × 1 day, rk1012 defaults. Threads: one "
             "`propagate_many`, efficiency T(1) / (p T(p)). Processes: p at once, each propagating "
             f"{result['processes']['per_process']} satellites on one thread, efficiency T(alone) / max T(p).\n",
             "| p | threads: time (s) | threads: efficiency | processes: time (s) | processes: efficiency |",
             "|---|---|---|---|---|"]
    processes = {row["workers"]: row for row in result["processes"]["rows"]}
    for row in result["threads"]["rows"]:
        other = processes.get(row["workers"], {})
        lines.append(f"| {row['workers']} | {row['seconds']:.3f} | {row['efficiency']:.2f} | "
                     f"{other.get('seconds', float('nan')):.3f} | {other.get('efficiency', float('nan')):.2f} |")
    lines += ["", "### Parquet on a LocalCluster against propagate_many in memory\n",
              f"LEO × 1 day, states every {EVERY:g} s. In memory: `propagate_many` on every core. Cluster: "
              f"{result['cores']} worker processes of one thread, `propagate_fleet(..., output=DIR)` in chunks "
              "of the default size for the larger fleet at both sizes; time from the call to the summary, the "
              "cluster already running "
              f"(starting it took {result['cluster_start_seconds']:.1f} s).\n",
              "| satellites | in memory (s) | sat/s | peak (GB) | cluster (s) | sat/s | ratio | written (GB) | "
              "MB/s | chunks × size | chunk (s) | worker peak (MB) |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for memory, cluster in zip(result["in_memory"], result["cluster"]):
        lines.append(f"| {cluster['satellites']:,} | {memory['seconds']:.2f} | {memory['satellites_per_second']:,.0f} | "
                     f"{memory['peak_bytes'] / 1e9:.2f} | {cluster['seconds']:.2f} | "
                     f"{cluster['satellites_per_second']:,.0f} | "
                     f"{cluster['satellites_per_second'] / memory['satellites_per_second']:.2f} | "
                     f"{cluster['bytes'] / 1e9:.2f} | {cluster['bytes_per_second'] / 1e6:,.0f} | "
                     f"{cluster['chunks']} × {cluster['chunk_size']} | {cluster['chunk_seconds_median']:.2f} | "
                     f"{cluster['worker_peak_bytes_max'] / MIB:,.0f} |")
    last = result["cluster"][-1]
    lines += ["", f"Worker peak: the largest peak resident memory of a worker process over the run (median "
              f"{last['worker_peak_bytes_median'] / MIB:,.0f} MB at {last['satellites']:,}), against "
              f"{last['chunk_points_bytes'] / MIB:,.0f} MB of states in one chunk and "
              f"{result['worker_base_bytes'] / MIB:,.0f} MB for a worker with nothing to do: it follows the chunk, "
              "not the fleet. Scheduler and client: "
              f"{result['overhead_seconds'] * 1e3:.2f} ms a task ({result['overhead_tasks']} trivial tasks at once).\n",
              f"### A fleet of {result['projection']['satellites']:,} satellites on N such machines\n",
              f"From the run at {last['satellites']:,}: {result['projection']['per_satellite_seconds'] * 1e3:.2f} ms "
              f"a satellite within a chunk on one worker (the median chunk's time over its satellites), "
              f"{result['cores']} workers a machine, {result['overhead_seconds'] * 1e3:.2f} ms a task at the "
              "scheduler; each N with the chunks propagate_fleet chooses; time = max(waves × chunk time, chunks "
              "× task cost), waves = ⌈chunks / workers⌉. The storage must take "
              f"{result['projection']['bytes'] / 1e9:,.0f} GB at the rate given.\n",
              "| machines | chunks × size | time (s) | scheduler alone (s) | storage rate (GB/s) |",
              "|---|---|---|---|---|"]
    for row in result["projection"]["rows"]:
        lines.append(f"| {row['machines']} | {row['chunks']:,} × {row['chunk_size']} | {row['seconds']:,.1f} | "
                     f"{row['scheduler_seconds']:,.1f} | {row['bytes_per_second'] / 1e9:.2f} |")
    return "\n".join(lines) + "\n"


def disk(directory):
    usage = shutil.disk_usage(directory)
    return f"output in {directory} ({usage.free / 1e9:.0f} GB free)"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small fleets, a smoke run")
    parser.add_argument("--satellites", type=int, help="the largest fleet (default: 100000, quick 3000)")
    parser.add_argument("--dir", help="where the datasets are written (default: a temporary directory)")
    parser.add_argument("--json", help="also write the results as JSON")
    args = parser.parse_args(argv)
    import pyarrow

    cores = len(os.sched_getaffinity(0))
    largest = args.satellites or (3000 if args.quick else 100_000)
    sizes = [largest // 4, largest]
    result = {"machine": machine(), "cores": cores, "load": os.getloadavg(), "dask": dask.__version__,
              "pyarrow": pyarrow.__version__}
    counts = [1, 8, cores] if cores > 8 else [1, cores]
    satellites = 600 if args.quick else 3000
    result["threads"] = {"satellites": satellites, "rows": scaling([satellites], counts, args.quick)}
    per_process = satellites // cores
    result["processes"] = {"per_process": per_process,
                           "rows": hardware_ceiling(counts, per_process, 1 if args.quick else 3)}
    result["in_memory"] = [in_memory(count) for count in sizes]
    directory = args.dir or tempfile.mkdtemp(prefix="morvantic-fleet-")
    result["disk"] = disk(directory)
    try:
        began = time.perf_counter()
        with distributed.LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0") as cluster, \
                distributed.Client(cluster) as client:
            result["cluster_start_seconds"] = time.perf_counter() - began
            on_cluster(client, 4 * cores, directory)  # the workers import pyarrow and warm up
            result["worker_base_bytes"] = statistics.median(client.run(_peak_rss).values())
            # One chunk size at both sizes, the default of the larger fleet: the workers' memory may
            # then grow with the chunk only.
            chunk = default_chunk_size(leo_day(), EVERY, largest, cores)
            result["cluster"] = [on_cluster(client, count, directory, chunk) for count in sizes]
            result["overhead_tasks"] = 500 if args.quick else 2000
            result["overhead_seconds"] = scheduler_overhead(client, result["overhead_tasks"])
    finally:
        if args.dir is None:
            shutil.rmtree(directory, ignore_errors=True)
    result["projection"] = projection(result["cluster"][-1], cores, result["overhead_seconds"])
    result["load_after"] = os.getloadavg()
    print(markdown(result))
    if args.json:
        with open(args.json, "w") as stream:
            json.dump(result, stream, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
