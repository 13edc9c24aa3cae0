"""Fleets on a Dask cluster of processes on this machine: bit for bit against propagate_many,
the Parquet dataset read back, a worker killed mid-run, failures listed, and refusals before any
task is submitted."""

import json
import os
import signal
import socket
import sys
import threading
import time

import numpy as np
import pytest

from morvantic import PropagationError, propagate, propagate_many, state_from_elements
from morvantic.cli import main

distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")
ds = pytest.importorskip("pyarrow.dataset")
pq = pytest.importorskip("pyarrow.parquet")

from morvantic import distributed as fleet_module  # noqa: E402
from morvantic.distributed import propagate_fleet  # noqa: E402

START = "2024-03-01T00:00:00"
FALLS = [7e6, 0.0, 0.0, 0.0, 0.0, 0.0]  # straight down through the centre: the integrator gives up


def fleet(count, falling=()):
    """LEO to high eccentric orbits, spread in node and anomaly, ``falling`` indices replaced by FALLS."""
    k = np.arange(count)
    a = 6.7e6 + (k % 7) * 3e6
    states = state_from_elements(a, (k % 5) / 4 * (1.0 - 6.6e6 / a), 10.0 + k % 90, (k * 37.0) % 360.0,
                                 (k * 11.0) % 360.0, (k * 97.0) % 360.0, degrees=True)  # perigees above 228 km
    states[list(falling)] = FALLS
    return states


def local_cluster(**options):
    # The loopback interface alone, the dashboard too: ":0" would bind it to every interface.
    return distributed.LocalCluster(**{"n_workers": 2, "threads_per_worker": 1, "processes": True,
                                       "host": "127.0.0.1", "dashboard_address": "127.0.0.1:0", **options})


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as connected:
        yield connected


def by_id(path):
    """{id: (t, states)} of the dataset under ``path``, every id's rows in the order written."""
    table = ds.dataset(path, format="parquet").to_table()
    ids = table.column("id").to_numpy(zero_copy_only=False)
    t = table.column("t").to_numpy()
    y = np.column_stack([table.column(name).to_numpy() for name in ("x", "y", "z", "vx", "vy", "vz")])
    values, inverse, counts = np.unique(ids, return_inverse=True, return_counts=True)
    groups = np.split(np.argsort(inverse, kind="stable"), np.cumsum(counts)[:-1])
    return {getattr(value, "item", lambda: value)(): (t[group], y[group]) for value, group in zip(values, groups)}


def same(a, b):
    return a.t.tobytes() == b.t.tobytes() and a.jd.tobytes() == b.jd.tobytes() and a.y.tobytes() == b.y.tobytes() \
        and a.steps == b.steps and a.method == b.method and a.epoch == b.epoch


def test_a_fleet_gathered_and_written_equals_propagate_many_bit_for_bit(client, tmp_path):
    states = fleet(200)
    names = [f"sat-{k:03d}" for k in range(200)]
    expected = propagate_many(states, START, duration=86400.0)
    done = []
    gathered = propagate_fleet(states, START, duration=86400.0, chunk_size=16, progress=done.append)
    assert len(gathered) == 200 and all(same(a, b) for a, b in zip(gathered, expected))
    assert sum(done) == 200
    summary = propagate_fleet(states, START, duration=86400.0, ids=names, chunk_size=16, output=tmp_path / "out")
    files = sorted(name for name in os.listdir(tmp_path / "out") if name.endswith(".parquet"))
    assert files == [f"part-{k:05d}.parquet" for k in range(13)] == list(summary.files)
    assert sorted(os.listdir(tmp_path / "out")) == ["_fleet.json"] + files  # no probe, no temporary file
    assert (summary.satellites, summary.written, summary.failures) == (200, 200, ())
    assert summary.points == sum(map(len, expected))
    assert summary.bytes == sum(os.path.getsize(tmp_path / "out" / name) for name in files)
    assert json.loads((tmp_path / "out" / "_fleet.json").read_text()) == summary.as_dict()
    read = by_id(tmp_path / "out")
    assert sorted(read) == names
    for name, trajectory in zip(names, expected):
        t, y = read[name]
        assert t.tobytes() == trajectory.t.tobytes() and y.tobytes() == trajectory.y.tobytes()


def test_a_worker_killed_mid_run_costs_a_retry_and_the_dataset_is_complete(tmp_path):
    states = fleet(60)
    options = dict(method="rk4", step=2.0, every=600.0)  # some 10 ms a satellite, 0.1 s a chunk
    expected = propagate_many(states, START, duration=86400.0, **options)
    with local_cluster() as cluster, distributed.Client(cluster) as connected:
        before = connected.run(os.getpid)
        killed = []

        def kill_a_busy_worker(count):
            if killed:
                return
            busy = [address for address, keys in connected.processing().items() if keys]
            killed.append(before[busy[0]])
            os.kill(killed[0], signal.SIGKILL)

        summary = propagate_fleet(states, START, duration=86400.0, chunk_size=5, output=tmp_path / "out",
                                  progress=kill_a_busy_worker, **options)
        assert killed and killed[0] not in connected.run(os.getpid).values()  # it died mid-run
    assert (summary.written, summary.failures) == (60, ())
    read = by_id(tmp_path / "out")
    assert sorted(read) == list(range(60))  # each satellite exactly once
    for index, trajectory in enumerate(expected):
        t, y = read[index]
        assert t.tobytes() == trajectory.t.tobytes() and y.tobytes() == trajectory.y.tobytes()
    assert not [name for name in os.listdir(tmp_path / "out") if name.startswith(".")]


def test_a_task_run_again_replaces_its_file_and_a_failed_write_leaves_none(tmp_path, monkeypatch):
    """What Dask does to a task whose worker died after writing, and a worker dying while it writes."""
    from morvantic import parquet
    from morvantic.distributed import _Plan, _Store, _run_chunk

    plan = _Plan(START, None, 600.0, None, {}, 1, {}, _Store(str(tmp_path)), "GCRF", "UTC", 5, False)
    states = fleet(4)
    assert _run_chunk(plan, 7, 8, states, None)[1:] == _run_chunk(plan, 7, 8, states, None)[1:]
    assert os.listdir(tmp_path) == ["part-00007.parquet"]
    written = (tmp_path / "part-00007.parquet").read_bytes()
    assert sorted(by_id(tmp_path)) == [8, 9, 10, 11]

    def dies_halfway(stream, *args, **kwargs):
        stream.write(written[:100])
        raise KeyboardInterrupt  # as a worker's SIGTERM or SIGINT

    monkeypatch.setattr(parquet, "write_trajectories", dies_halfway)
    with pytest.raises(KeyboardInterrupt):
        _run_chunk(plan, 7, 8, states, None)
    assert os.listdir(tmp_path) == ["part-00007.parquet"]
    assert (tmp_path / "part-00007.parquet").read_bytes() == written


def test_an_fsspec_store_gets_the_same_files_and_workers_that_do_not_see_it_are_refused(client):
    from morvantic.distributed import _Plan, _Store, _run_chunk

    store = _Store("memory://fleet-test")
    plan = _Plan(START, None, 600.0, None, {}, 1, {}, store, "GCRF", "UTC", 5, False)
    _run_chunk(plan, 3, 0, fleet(2), ["a", "b"])
    _run_chunk(plan, 3, 0, fleet(2), ["a", "b"])  # run again, as after a worker's death
    assert sorted(store.names()) == ["part-00003.parquet"]
    # Each worker process has a memory file system of its own: none sees the caller's.
    with pytest.raises(PermissionError, match="does not see 'memory://fleet-seen' as the caller does"):
        propagate_fleet(fleet(2), START, duration=600.0, output="memory://fleet-seen")


def test_failing_satellites_are_listed_and_the_others_written(client, tmp_path):
    states = fleet(40, falling=(3, 17))
    names = [f"s{k}" for k in range(40)]
    expected = propagate_many(states, START, duration=3600.0, on_error="skip", impact=False)
    summary = propagate_fleet(states, START, duration=3600.0, ids=names, chunk_size=8, output=tmp_path / "out",
                              impact=False)
    assert [(f.index, f.id, f.kind) for f in summary.failures] == [(3, "s3", "PropagationError"),
                                                                   (17, "s17", "PropagationError")]
    for failure in summary.failures:
        assert str(expected[failure.index]) == f"states[{failure.index}]: {failure.reason}"
        assert failure.epoch == expected[failure.index].epoch
    assert summary.written == 38 and sorted(by_id(tmp_path / "out")) == sorted(set(names) - {"s3", "s17"})
    recorded = json.loads((tmp_path / "out" / "_fleet.json").read_text())
    assert [f["id"] for f in recorded["failures"]] == ["s3", "s17"]

    gathered = propagate_fleet(states, START, duration=3600.0, chunk_size=8, impact=False)
    for mine, theirs in zip(gathered, expected):
        assert type(mine) is type(theirs)
        if isinstance(theirs, PropagationError):
            assert (str(mine), mine.index, mine.epoch) == (str(theirs), theirs.index, theirs.epoch)
    with pytest.raises(PropagationError, match=r"^states\[(3|17)\]: .*stopped at epoch") as raised:
        propagate_fleet(states, START, duration=3600.0, chunk_size=8, on_error="raise", impact=False)
    assert raised.value.index in (3, 17)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_an_unreachable_scheduler_is_an_error_within_the_timeout_naming_it():
    address = f"tcp://127.0.0.1:{closed_port()}"
    began = time.monotonic()
    with pytest.raises(ConnectionError, match=f"cannot reach the Dask scheduler at '{address}' within 1.5 s"):
        propagate_fleet(fleet(2), START, duration=60.0, client=address, timeout=1.5)
    assert time.monotonic() - began < 10.0


@pytest.mark.parametrize("change, error, message", [
    ({"output": "{file}/out"}, NotADirectoryError, "the output '.*/file/out' cannot be written: Not a directory"),
    ({"ids": ["a", "a"]}, ValueError, "ids must be unique: 'a' repeats"),
    ({"ids": ["a", 1]}, TypeError, "all strings or all integers"),
    ({"chunk_size": 0}, ValueError, "chunk_size must be at least 1"),
    ({"output_mode": "final"}, TypeError, "unexpected keyword arguments output_mode"),
    ({"every": -1.0}, ValueError, "every must be a positive"),
    ({"frame": "ECEF"}, ValueError, "frame must be one of"),
    ({"stm": True, "stm_parameters": ("mass",)}, ValueError, "unknown parameter 'mass'"),
])
def test_what_cannot_run_is_refused_before_the_scheduler_is_reached(change, error, message, tmp_path):
    (tmp_path / "file").write_text("")
    arguments = {key: value.format(file=tmp_path / "file") if isinstance(value, str) else value
                 for key, value in change.items()}
    # An unreachable scheduler: any attempt to reach it, or to submit a task, would fail otherwise.
    with pytest.raises(error, match=message):
        propagate_fleet(fleet(2), START, duration=60.0, client=f"tcp://127.0.0.1:{closed_port()}", timeout=1.0,
                        **arguments)


def test_no_dask_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"pip install 'morvantic\[distributed\]'"):
        propagate_fleet(fleet(2), START, duration=60.0)


def test_a_fleet_directory_is_replaced_only_when_asked(client, tmp_path):
    out = tmp_path / "out"
    propagate_fleet(fleet(6), START, duration=600.0, chunk_size=2, output=out)
    with pytest.raises(FileExistsError, match="holds a fleet already"):
        propagate_fleet(fleet(2), START, duration=600.0, output=out)
    (out / "_notes.txt").write_text("mine")
    summary = propagate_fleet(fleet(2), START, duration=600.0, chunk_size=2, output=out, overwrite=True)
    assert sorted(os.listdir(out)) == ["_fleet.json", "_notes.txt", "part-00000.parquet"] and summary.written == 2
    assert sorted(by_id(out)) == [0, 1]  # none of the six of the run before


def test_the_command_line_runs_a_fleet_on_a_scheduler(client, tmp_path, capsys):
    rows = [f"s{k},{7e6 + k * 1e5},0,0,0,7500,100" for k in range(5)] + ["down,7e6,0,0,0,0,0"]
    (tmp_path / "fleet.csv").write_text("id,x,y,z,vx,vy,vz\n" + "\n".join(rows) + "\n")
    address = client.scheduler.address
    argv = ["propagate-many", str(tmp_path / "fleet.csv"), "--no-impact", "--days", "0.1", "--scheduler", address,
            "--format", "parquet", "--output-dir", str(tmp_path / "out")]
    assert main(argv + ["--keep-going"]) == 1
    err = capsys.readouterr().err
    assert f"fleet.csv:7 (down): 'rk1012' propagation stopped at epoch" in err
    assert "5 satellites" in err and "1 of 6 satellites failed" in err
    read = by_id(tmp_path / "out")
    assert sorted(read) == [f"s{k}" for k in range(5)] and len(read["s0"][0]) == 145
    assert main(argv[:-4] + ["--output-dir", str(tmp_path / "csv")]) == 2
    assert "--scheduler writes a Parquet dataset" in capsys.readouterr().err


def test_a_fleet_in_memory_carries_the_state_transition_matrices(client):
    states = fleet(3)
    results = propagate_fleet(states, START, duration=1800.0, client=client, chunk_size=2, stm=True)
    for result, alone in zip(results, propagate_many(states, START, duration=1800.0, stm=True)):
        assert same(result, alone) and result.stm.tobytes() == alone.stm.tobytes()


def test_a_fleet_with_an_epoch_per_satellite_in_memory_and_in_parquet(client, tmp_path):
    states = fleet(5)
    starts = ["2024-03-01T00:00:00", "2024-03-01T06:30:00", "2024-02-28T23:59:59.5", "2024-03-01T00:00:00",
              "2024-03-02T12:00:00"]
    results = propagate_fleet(states, starts, duration=1800.0, client=client, chunk_size=2, every=300.0)
    alone = [propagate(states[k], starts[k], duration=1800.0, every=300.0) for k in range(5)]
    for trajectory, expected in zip(results, alone):
        assert trajectory.epoch == expected.epoch
        assert same(trajectory, expected)
    propagate_fleet(states, starts, "2024-03-03T00:00:00", client=client, chunk_size=2, every=3600.0,
                    output=str(tmp_path), ids=[f"s{k}" for k in range(5)])
    table = pq.read_table(tmp_path).to_pandas()
    first = table[table.t == 0.0].set_index("id").utc
    assert [str(first[f"s{k}"]) for k in range(5)] == ["2024-03-01 00:00:00+00:00", "2024-03-01 06:30:00+00:00",
                                                      "2024-02-28 23:59:59.500000+00:00",
                                                      "2024-03-01 00:00:00+00:00", "2024-03-02 12:00:00+00:00"]
    assert (table.groupby("id").utc.max().astype(str) == "2024-03-03 00:00:00+00:00").all()
    assert b"each satellite's own" in pq.read_schema(tmp_path / "part-00000.parquet").metadata[b"morvantic.start"]


def test_the_command_line_takes_an_epoch_column_on_a_scheduler(client, tmp_path, capsys):
    rows = ["id,epoch,x,y,z,vx,vy,vz", "a,2024-03-01T00:00:00,7e6,0,0,0,7546,0", "b,2024-03-01T06:00:00,7.1e6,0,0,0,7500,0"]
    (tmp_path / "fleet.csv").write_text("\n".join(rows) + "\n")
    argv = ["propagate-many", str(tmp_path / "fleet.csv"), "--days", "0.01", "--every", "60", "--scheduler",
            client.scheduler.address, "--format", "parquet", "--output-dir", str(tmp_path / "out")]
    assert main(argv) == 0
    table = pq.read_table(tmp_path / "out").to_pandas()
    assert table.groupby("id").utc.min().astype(str).to_dict() == {"a": "2024-03-01 00:00:00+00:00",
                                                                   "b": "2024-03-01 06:00:00+00:00"}
    alone = propagate([7.1e6, 0, 0, 0, 7500, 0], "2024-03-01T06:00:00", duration=864.0, every=60.0)
    assert table[table.id == "b"].x.to_numpy().tobytes() == alone.y[:, 0].tobytes()


def dataset_state(path):
    """Every file's name and bytes under ``path``."""
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path))}


def test_a_local_cluster_listens_on_the_loopback_interface_alone(monkeypatch):
    made = {}

    class Recorder:
        def __init__(self, **options):
            made.update(options)
            raise RuntimeError("recorded")

    monkeypatch.setattr(distributed, "LocalCluster", Recorder)
    with pytest.raises(RuntimeError, match="recorded"):
        propagate_fleet(fleet(2), START, duration=60.0, client="local")
    assert made["host"] == "127.0.0.1" and made["dashboard_address"].startswith("127.0.0.1:")


def test_a_second_run_into_a_directory_in_use_is_refused_and_a_dead_runs_lock_taken_over(client, tmp_path):
    out = tmp_path / "out"
    propagate_fleet(fleet(4), START, duration=600.0, chunk_size=2, output=out)
    before = dataset_state(out)
    (out / "_fleet.lock").write_text(json.dumps({"run": "x", "pid": os.getpid(), "host": socket.gethostname(),
                                                 "since": "2026-01-01T00:00:00Z"}))
    with pytest.raises(FileExistsError, match=f"being written by another run \\(process {os.getpid()} on "):
        propagate_fleet(fleet(2), START, duration=600.0, output=out, overwrite=True)
    assert dataset_state(out) == {**before, "_fleet.lock": (out / "_fleet.lock").read_bytes()}
    gone = __import__("subprocess").Popen([sys.executable, "-c", "pass"])
    gone.wait()
    (out / "_fleet.lock").write_text(json.dumps({"run": "x", "pid": gone.pid, "host": socket.gethostname()}))
    summary = propagate_fleet(fleet(2), START, duration=600.0, chunk_size=2, output=out, overwrite=True)
    assert summary.written == 2 and sorted(os.listdir(out)) == ["_fleet.json", "part-00000.parquet"]


def test_two_runs_at_once_into_one_directory_one_wins_and_the_dataset_is_its_own(client, tmp_path):
    import threading

    out = tmp_path / "out"
    outcomes = {}

    def run(name, count):
        try:
            outcomes[name] = propagate_fleet(fleet(count), START, duration=3600.0, chunk_size=4, output=out,
                                             overwrite=True, ids=[f"{name}{k}" for k in range(count)],
                                             method="rk4", step=1.0)
        except FileExistsError as exc:
            outcomes[name] = exc

    first = threading.Thread(target=run, args=("a", 40))
    first.start()
    deadline = time.monotonic() + 60
    while not (out / "_fleet.lock").exists():
        assert first.is_alive() and time.monotonic() < deadline, "the first run never took the directory"
        time.sleep(0.005)
    run("b", 8)
    first.join()
    assert isinstance(outcomes["b"], FileExistsError) and outcomes["a"].written == 40
    assert sorted(by_id(out)) == sorted(f"a{k}" for k in range(40))
    assert not (out / "_fleet.lock").exists()


def test_an_interrupted_run_leaves_the_old_dataset_whole_and_nothing_of_its_own(client, tmp_path):
    out = tmp_path / "out"
    propagate_fleet(fleet(6), START, duration=600.0, chunk_size=2, output=out)
    before = dataset_state(out)

    def interrupt(count):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        propagate_fleet(fleet(40), START, duration=3600.0, chunk_size=2, output=out, overwrite=True,
                        progress=interrupt)
    time.sleep(0.5)  # tasks that were running when it stopped write nothing
    assert dataset_state(out) == before
    assert sorted(by_id(out)) == list(range(6))


def test_a_task_of_a_run_that_ended_writes_nothing(tmp_path):
    from morvantic.distributed import _Plan, _Store, _run_chunk

    store = _Store(str(tmp_path))
    plan = _Plan(START, None, 600.0, None, {}, 1, {}, store, "GCRF", "UTC", 5, False, "feed")
    store.claim("feed")
    assert _run_chunk(plan, 1, 0, fleet(2), None)[-1] == "part-00001.parquet"
    assert sorted(os.listdir(tmp_path)) == [".staged-feed-part-00001.parquet", "_fleet.lock"]
    store.release("feed")
    assert _run_chunk(plan, 2, 0, fleet(2), None)[-1] is None
    assert sorted(os.listdir(tmp_path)) == [".staged-feed-part-00001.parquet"]


def test_files_no_fleet_wrote_are_refused_before_any_task(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "iss.parquet").write_bytes(b"a satellite's own file")
    with pytest.raises(FileExistsError, match="holds iss.parquet, which no fleet wrote"):
        propagate_fleet(fleet(2), START, duration=60.0, output=out, overwrite=True,
                        client=f"tcp://127.0.0.1:{closed_port()}", timeout=1.0)
    assert os.listdir(out) == ["iss.parquet"]


def test_a_full_disk_is_an_error_naming_the_output_and_leaves_the_old_dataset(tmp_path, monkeypatch):
    from morvantic import parquet

    with local_cluster(processes=False, protocol="tcp") as cluster, distributed.Client(cluster) as connected:
        out = tmp_path / "out"
        propagate_fleet(fleet(4), START, duration=600.0, chunk_size=2, output=out, client=connected)
        before = dataset_state(out)
        real, real_rename, real_names = parquet.write_trajectories, fleet_module._Store.rename, fleet_module._Store.names
        renaming, listed, renamed = threading.Event(), threading.Event(), threading.Event()

        def fills_the_disk(stream, trajectories, ids, **options):
            if 9 in ids:
                renaming.wait(5.0)
                raise OSError(28, "No space left on device")
            return real(stream, trajectories, ids, **options)

        # Another chunk passed its last check and is renamed into place just as the failed
        # run's cleanup lists the directory: it must not land after the cleanup.
        def slow_rename(store, old, new):
            if not new.startswith(".staged-") or "part-00005" not in new:
                return real_rename(store, old, new)
            renaming.set()
            listed.wait(1.0)
            try:
                return real_rename(store, old, new)
            finally:
                renamed.set()

        def names_then_rename(store):
            found = real_names(store)
            if renaming.is_set() and not store.exists("_fleet.lock"):
                listed.set()
                renamed.wait(2.0)
            return found

        monkeypatch.setattr(parquet, "write_trajectories", fills_the_disk)
        monkeypatch.setattr(fleet_module._Store, "rename", slow_rename)
        monkeypatch.setattr(fleet_module._Store, "names", names_then_rename)
        with pytest.raises(OSError, match="a worker could not write a chunk there: No space left on device") as error:
            propagate_fleet(fleet(12), START, duration=600.0, chunk_size=2, output=out, overwrite=True,
                            client=connected)
        assert error.value.filename == str(out)
        assert dataset_state(out) == before


def test_a_dead_scheduler_is_a_connection_error_and_leaves_the_old_dataset(tmp_path):
    import subprocess

    port = closed_port()
    address = f"tcp://127.0.0.1:{port}"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--dashboard-address", "127.0.0.1:0"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                               "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out = tmp_path / "out"
        propagate_fleet(fleet(4), START, duration=600.0, chunk_size=2, output=out, client=address, timeout=30.0)
        before = dataset_state(out)

        def kill_the_scheduler(count):
            scheduler.kill()

        with pytest.raises(ConnectionError, match=f"the Dask scheduler at '{address}'"):
            propagate_fleet(fleet(40), START, duration=86400.0, chunk_size=1, output=out, overwrite=True,
                            client=address, timeout=30.0, progress=kill_the_scheduler, method="rk4", step=1.0,
                            every=600.0)  # a second's work left when the first chunk is in
        time.sleep(1.5)  # the worker, cut off, writes nothing into the dataset
        assert dataset_state(out) == before
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()


def test_the_command_line_terminated_mid_fleet_exits_143_and_leaves_the_old_dataset(client, tmp_path):
    import subprocess

    rows = [f"s{k},{7e6 + k * 1e4},0,0,0,7500,100" for k in range(60)]
    (tmp_path / "fleet.csv").write_text("\n".join(rows) + "\n")
    argv = [sys.executable, "-m", "morvantic", "propagate-many", "fleet.csv", "--days", "5", "--method", "rk4",
            "--step", "1", "--scheduler", client.scheduler.address, "--format", "parquet", "--output-dir", "out"]
    assert subprocess.run(argv[:-6] + ["--days", "0.01"] + argv[-6:], cwd=tmp_path, timeout=300,
                          capture_output=True).returncode == 0
    before = dataset_state(tmp_path / "out")
    process = subprocess.Popen(argv, cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not (tmp_path / "out" / "_fleet.lock").exists():
            assert process.poll() is None and time.monotonic() < deadline, "the run never took the directory"
            time.sleep(0.01)
        time.sleep(0.2)  # the run takes some seconds from here
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 128 + signal.SIGTERM
    finally:
        process.kill()
    assert process.stderr.read().endswith("morvantic: error: terminated by SIGTERM\n")
    time.sleep(0.5)
    assert dataset_state(tmp_path / "out") == before


def test_a_catalogue_runs_as_a_fleet_by_sgp4_and_from_its_states(client, tmp_path):
    from morvantic import gp
    from sgp4.io import fix_checksum

    lines = []
    for k in range(40):
        lines += [fix_checksum(f"1 {k + 1000:05d}U 24001A   24001.50000000  .00000000  00000-0  10000-4 0  999"),
                  fix_checksum(f"2 {k + 1000:05d}  51.6000 {k * 9.0:8.4f} 0010000  90.0000 {k * 7.0:8.4f} "
                               f"15.20000000    1")]
    catalogue = gp.read("\n".join(lines) + "\n")
    for method in ("sgp4", "rk1012"):
        alone = propagate_many(catalogue, START, duration=3600.0, method=method, every=300.0)
        gathered = propagate_fleet(catalogue, START, duration=3600.0, client=client, chunk_size=7, method=method,
                                   every=300.0)
        assert all(same(a, b) for a, b in zip(alone, gathered)), method
    summary = propagate_fleet(catalogue, START, duration=3600.0, client=client, output=str(tmp_path / "gp"),
                              method="sgp4", every=300.0, ids=catalogue.ids)
    assert summary.written == 40 and set(by_id(str(tmp_path / "gp"))) == set(catalogue.ids)


def test_a_fleet_with_a_covariance_per_satellite_in_memory_and_in_parquet(client, tmp_path):
    states = fleet(5)
    p0 = np.diag([100.0] * 3 + [1e-4] * 3)
    covariances = np.array([p0 * (k + 1) for k in range(5)])
    results = propagate_fleet(states, START, duration=1800.0, client=client, chunk_size=2, every=600.0,
                              covariance=covariances, covariance_frame="RTN")
    alone = propagate_many(states, START, duration=1800.0, every=600.0, covariance=covariances,
                           covariance_frame="RTN")
    for trajectory, expected in zip(results, alone):
        assert same(trajectory, expected) and trajectory.covariance.tobytes() == expected.covariance.tobytes()
    propagate_fleet(states, START, duration=1800.0, client=client, chunk_size=2, every=600.0, output=str(tmp_path),
                    covariance=covariances, covariance_frame="RTN")
    table = pq.read_table(tmp_path).to_pandas()
    assert pq.read_schema(tmp_path / "part-00000.parquet").metadata[b"morvantic.covariance_frame"] == b"RTN"
    for k, expected in enumerate(alone):
        rows = table[table.id == k]
        assert rows.cov_11.to_numpy().tobytes() == expected.in_frame("RTN").covariance[:, 1, 1].tobytes()
    rows = [f"s{k}," + ",".join(map(repr, states[k].tolist())) for k in range(2)]
    (tmp_path / "fleet.csv").write_text("id,x,y,z,vx,vy,vz\n" + "\n".join(rows) + "\n")
    assert main(["propagate-many", str(tmp_path / "fleet.csv"), "--start", START, "--days", "0.01", "--every", "300",
                 "--scheduler", client.scheduler.address, "--format", "parquet", "--sigma-position", "10",
                 "--sigma-velocity", "0.01", "--output-dir", str(tmp_path / "cli")]) == 0
    table = pq.read_table(tmp_path / "cli").to_pandas()
    assert (table.groupby("id").cov_00.first() == 100.0).all() and table.cov_33.iloc[0] == 1e-4
    bad = covariances.copy()
    bad[3, 0, 1] = 1.0
    with pytest.raises(ValueError, match=r"covariance\[3\] is not symmetric"):
        propagate_fleet(states, START, duration=60.0, client=client, covariance=bad)


def test_a_fleet_back_in_time_in_memory_and_in_parquet(client, tmp_path):
    states = fleet(4)
    results = propagate_fleet(states, START, duration=-1800.0, client=client, chunk_size=2, every=300.0)
    alone = [propagate(state, START, duration=-1800.0, every=300.0) for state in states]
    assert all(same(a, b) for a, b in zip(results, alone))
    propagate_fleet(states, START, duration=-1800.0, client=client, chunk_size=2, every=300.0, output=str(tmp_path),
                    ids=[f"s{k}" for k in range(4)])
    read = by_id(tmp_path)
    for k, expected in enumerate(alone):
        t, y = read[f"s{k}"]
        assert t.tolist() == [-300.0 * j for j in range(7)] and y.tobytes() == expected.y.tobytes()
