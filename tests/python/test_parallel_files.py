"""A fleet's files written on forked processes: the bytes of one-at-a-time writing, a progress
count that follows the files on disk, failures and signals that leave no child and no
temporary file; and CSV rows formatted by the engine, byte for byte Python's."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import morvantic
from morvantic import _parallel_files, _text, cli
from morvantic.formats import CSV_HEADER, Ephemeris, write_csv


def fleet_file(path, count):
    k = np.arange(count)
    states = morvantic.state_from_elements(6778137.0 + 1e3 * k, 0.001, 51.6, 7.0 * k, 40.0, 11.0 * k, degrees=True)
    path.write_text("id,x,y,z,vx,vy,vz\n" + "".join(f"s{i}," + ",".join(map(repr, s.tolist())) + "\n"
                                                    for i, s in enumerate(states)))


@pytest.fixture
def forked(monkeypatch):
    """The pids of the children forked in the test."""
    pids, fork = [], os.fork

    def recorded():
        pid = fork()
        if pid:
            pids.append(pid)
        return pid

    monkeypatch.setattr(os, "fork", recorded)
    return pids


def no_children_left(pids):
    assert pids
    for pid in pids:  # each one reaped already
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


@pytest.mark.parametrize("kind", ["csv", "json", "parquet"])
def test_files_written_on_processes_are_those_written_one_at_a_time(tmp_path, monkeypatch, kind, forked):
    if kind == "parquet":
        pytest.importorskip("pyarrow")
    fleet_file(tmp_path / "fleet.csv", 40)
    assert _parallel_files.workers_for(40, 15) == 2
    argv = ["propagate-many", str(tmp_path / "fleet.csv"), "--days", "0.05", "--every", "120", "--format", kind]
    assert cli.main(argv + ["--output-dir", str(tmp_path / "forked")]) == 0
    no_children_left(forked)
    monkeypatch.setattr(_parallel_files, "workers_for", lambda count, cores: 0)
    assert cli.main(argv + ["--output-dir", str(tmp_path / "here")]) == 0
    names = sorted(os.listdir(tmp_path / "here"))
    assert names == sorted(os.listdir(tmp_path / "forked")) and len(names) == 40
    for name in names:
        assert (tmp_path / "forked" / name).read_bytes() == (tmp_path / "here" / name).read_bytes(), name


def test_the_count_follows_the_files_on_disk_and_a_failure_stops_every_child(tmp_path, forked):
    def write(k):
        (tmp_path / f"{k}.txt").write_text("x")
        return k

    reported = []

    def done(count):
        reported.append(count)
        assert len(os.listdir(tmp_path)) >= len(reported)  # a file counted is on disk

    assert _parallel_files.write_files(50, write, 4, done) == sum(range(50))
    assert len(reported) == 50 and len(os.listdir(tmp_path)) == 50
    no_children_left(forked)

    def failing(k):
        if k == 13:
            raise PermissionError(13, "Permission denied", f"file {k}")
        time.sleep(0.01)
        return 1

    forked.clear()
    with pytest.raises(PermissionError, match="file 13"):
        _parallel_files.write_files(400, failing, 4)
    no_children_left(forked)


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM])
def test_a_worker_killed_on_its_own_is_a_failure_not_a_success(tmp_path, forked, signum):
    def write(k):
        if k == 5:
            os.kill(os.getpid(), signum)  # as the kernel's out-of-memory killer or a user would
        time.sleep(0.005)
        return 1

    with pytest.raises(RuntimeError, match=f"a worker process writing the files .*{signum.name}"):
        _parallel_files.write_files(200, write, 4)
    no_children_left(forked)


TERMINATED = textwrap.dedent("""
    import os, signal, sys, time
    from morvantic import _parallel_files, cli

    signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the shell started us ignoring it
    signal.signal(signal.SIGHUP, signal.SIG_DFL)  # likewise SIGHUP, which nohup ignores
    from morvantic.formats import open_atomically

    directory = sys.argv[1]

    def write(k):
        with open_atomically(os.path.join(directory, f"{k}.txt")) as stream:
            stream.write("partial")
            if k >= 8:
                os.write(1, b"writing\\n")  # one write: the children's lines do not interleave
                time.sleep(60)  # a file in progress when the signal comes
        return 1

    with cli._termination_cleans_up():
        try:
            _parallel_files.write_files(64, write, 4)
        except cli._Terminated as exc:
            print("terminated", exc.signum, flush=True)
            sys.exit(128 + exc.signum)
""")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_stops_every_child_and_leaves_no_temporary_file(tmp_path, signum):
    process = subprocess.Popen([sys.executable, "-c", TERMINATED, str(tmp_path)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    first = process.stdout.readline()
    if first.strip() != "writing":
        os.killpg(process.pid, signal.SIGKILL)
        raise AssertionError(f"no file in progress: {first!r}, {process.communicate()[1]}")
    time.sleep(0.2)
    if signum == signal.SIGINT:
        os.killpg(process.pid, signum)  # Ctrl-C: the terminal signals the whole group
    else:
        os.kill(process.pid, signum)  # the parent alone
    out, err = process.communicate(timeout=30)
    assert process.returncode != 0
    left = os.listdir(tmp_path)
    assert not [name for name in left if name.startswith(".")], left  # no temporary file
    assert all((tmp_path / name).read_text() == "partial" for name in left) and len(left) >= 8
    # and no child lives on: every process of the session is gone
    assert subprocess.run(["pgrep", "-s", str(process.pid)], capture_output=True).stdout == b""


def test_engine_rows_are_python_s_rows_byte_for_byte(monkeypatch):
    import io

    runs = [morvantic.propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 1e-5], "2016-12-31T23:50:00",
                                "2017-01-01T00:10:00", every=0.25),  # a leap second
            morvantic.propagate([-4.2e7, 1e-300, 3.3e-9, 0.0, -3074.6, 1.5e16 / 1e13], 2460000.5, 2460000.6),
            morvantic.propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], 2433282.5, 2433282.51)]  # 1950: no UTC
    for trajectory in runs:
        for every in (0.0, 7.0):
            engine, python = io.StringIO(), io.StringIO()
            write_csv(engine, Ephemeris(trajectory, every))
            with monkeypatch.context() as patch:
                patch.setattr(_text, "csv_rows", lambda *args: None)
                write_csv(python, Ephemeris(trajectory, every))
            assert engine.getvalue() == python.getvalue() and engine.getvalue().startswith(CSV_HEADER)
    rng = np.random.default_rng(5)
    values = np.concatenate([np.frombuffer(rng.bytes(8 * 60000), dtype=np.float64),
                             rng.standard_normal(60000) * 10.0 ** rng.integers(-20, 20, 60000)])
    values = values[np.isfinite(values)][: 6 * 10000].reshape(-1, 6)
    fields = np.tile(np.array([2024, 3, 1, 12, 0, 0, 5], dtype=np.int32), (len(values), 1))
    text = _text.csv_rows(values[:, 0], values[:, 1], fields, values)
    expected = "".join(f"{a!r},{b!r},2024-03-01T12:00:00.000000005," + ",".join(map(repr, row)) + "\n"
                       for a, b, row in zip(values[:, 0].tolist(), values[:, 1].tolist(), values.tolist()))
    assert text == expected


def test_no_worker_outlives_a_parent_killed_outright(tmp_path):
    process = subprocess.Popen([sys.executable, "-c", TERMINATED, str(tmp_path)], stdout=subprocess.PIPE, text=True,
                               start_new_session=True)
    assert process.stdout.readline().strip() == "writing"
    os.kill(process.pid, signal.SIGKILL)  # no handler runs in the parent
    process.wait(timeout=30)
    deadline = time.monotonic() + 30
    while subprocess.run(["pgrep", "-s", str(process.pid)], capture_output=True).stdout and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    assert subprocess.run(["pgrep", "-s", str(process.pid)], capture_output=True).stdout == b""
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".")]  # each child cleaned up
