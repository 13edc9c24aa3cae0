"""Parquet ephemerides: the columns read back exactly, the epochs against each epoch converted on
its own, many files as one dataset, the command line, and the package without pyarrow."""

import io
import os
import subprocess
import sys

import numpy as np
import pytest

from morvantic import Epoch, propagate, state_from_elements
from morvantic.cli import main
from morvantic.formats import FORMATS, Ephemeris, Metadata, open_atomically
from morvantic.parquet import COLUMNS, epoch_columns, write_trajectories

LEO = state_from_elements(6778137.0, 0.0005, 51.6, 30.0, 40.0, 50.0, degrees=True).tolist()
NS = np.timedelta64(1, "ns")


@pytest.fixture(scope="module")
def pq():
    return pytest.importorskip("pyarrow.parquet")


@pytest.fixture(scope="module")
def leo():
    """Two hours of LEO from a UTC epoch, sampled every 60 s."""
    return propagate(LEO, "2024-03-01T10:00:00.25", duration=7200.0, every=60.0)


def test_the_format_writes_the_trajectory_exactly_with_its_metadata(pq, leo, tmp_path):
    path = tmp_path / "leo.parquet"
    metadata = Metadata(object_name="ISS (ZARYA)", object_id="25544", frame="GCRF", time_system="TT",
                        options={"tol": 1e-9, "every": 60.0})
    with open_atomically(path) as stream:  # a text stream, as the command line opens every file
        FORMATS["parquet"].write(stream, Ephemeris(leo), metadata)
    table = pq.read_table(path)
    assert table.column_names == list(COLUMNS)
    assert table.column("id").to_pylist() == ["25544"] * len(leo)
    assert table.column("t").to_numpy().tobytes() == leo.t.tobytes()
    states = np.column_stack([table.column(name).to_numpy() for name in COLUMNS[5:]])
    assert states.tobytes() == leo.y.tobytes()
    utc = table.column("utc").to_numpy()
    assert np.abs(utc.astype("datetime64[ns]") - leo.utc).max() <= NS
    tt = leo.epochs.tt
    days = (table.column("jd1").to_numpy() - tt.jd1) + (table.column("jd2").to_numpy() - tt.jd2)
    assert np.abs(days).max() * 86400.0 < 1e-10
    recorded = {key.decode(): value.decode() for key, value in table.schema.metadata.items()
                if key.startswith(b"morvantic.")}
    assert {key: recorded[key] for key in ("morvantic.method", "morvantic.tol", "morvantic.frame",
                                           "morvantic.time_scale", "morvantic.every", "morvantic.object_name")} == {
        "morvantic.method": "rk1012", "morvantic.tol": "1e-09", "morvantic.frame": "GCRF",
        "morvantic.time_scale": "TT", "morvantic.every": "60.0", "morvantic.object_name": "ISS (ZARYA)"}
    assert float(recorded["morvantic.step"]) == leo.step
    assert recorded["morvantic.start"].startswith("2024-03-01T10:01:09.434") and "TT" in recorded["morvantic.start"]
    import morvantic
    assert recorded["morvantic.version"] == morvantic.__version__
    assert table.schema.field("x").metadata == {b"unit": b"m"} and table.schema.field("vz").metadata == {b"unit": b"m/s"}


def test_states_are_written_in_the_frame_asked_for(pq, leo):
    buffer = io.BytesIO()
    FORMATS["parquet"].write(buffer, Ephemeris(leo), Metadata(object_id="x", frame="itrf"))
    table = pq.read_table(io.BytesIO(buffer.getvalue()))
    states = np.column_stack([table.column(name).to_numpy() for name in COLUMNS[5:]])
    assert states.tobytes() == leo.in_frame("ITRF").y.tobytes()
    assert table.schema.metadata[b"morvantic.frame"] == b"ITRF"


def _reference(epoch, t, scale):
    """Each epoch converted on its own, the UTC of those before 1960 None."""
    epochs = [epoch + float(seconds) for seconds in t]
    utc = []
    for each in epochs:
        try:
            utc.append(np.datetime64(each.datetime64, "ns"))
        except ValueError:
            utc.append(None)
    written = [each.to(scale) for each in epochs]
    return utc, np.array([float(w.jd1) for w in written]), np.array([float(w.jd2) for w in written])


@pytest.mark.parametrize("start, scale", [
    (2451545.0, "TT"),
    (2460000.3, "UTC"),  # a TT number written as UTC Julian dates
    (Epoch("2024-03-01T10:00:00.123456789"), "TAI"),
    (Epoch("2024-03-01T10:00:00", "GPS"), "UTC"),
    (2451545.0, "TDB"),  # TDB runs at a varying rate: each epoch on its own
    (Epoch("2024-03-01T10:00:00", "TDB"), "UTC"),
    (Epoch("2016-12-31T23:59:00"), "UTC"),  # across the leap second 23:59:60
    (Epoch("2016-12-31T23:59:00"), "TT"),
    (Epoch("1959-12-31T23:59:00", "TAI"), "TT"),  # UTC begins on the way
])
def test_epoch_columns_agree_with_each_epoch_converted_on_its_own(start, scale):
    epoch = start if isinstance(start, Epoch) else Epoch(start)
    t = np.concatenate([np.arange(0.0, 121.0, 0.5), [86400.0 * 3 + 0.1]])
    utc, valid, jd1, jd2 = epoch_columns(epoch, t, scale)
    expected_utc, expected_jd1, expected_jd2 = _reference(epoch, t, scale)
    known = np.array([value is not None for value in expected_utc])
    assert (valid is None and known.all()) or (valid == known).all()
    got = utc[known].astype("datetime64[ns]")
    assert np.abs(got - np.array([v for v in expected_utc if v is not None])).max() <= NS
    assert (np.diff(got) >= np.timedelta64(0, "ns")).all()  # never back, not even in a leap second
    assert (np.abs(jd2) <= 0.5).all()
    assert np.abs((jd1 - expected_jd1) + (jd2 - expected_jd2)).max() * 86400.0 < 1e-10  # 100 ps


def test_many_trajectories_in_many_files_read_as_one_dataset(pq, tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    pandas = pytest.importorskip("pandas")
    states = state_from_elements(6778137.0, 0.001, 51.6, [0.0, 90.0, 180.0], 0.0, 0.0, degrees=True)
    trajectories = [propagate(state, 2460000.5, duration=3600.0) for state in states]  # the integrator's points
    assert write_trajectories(tmp_path / "part-0.parquet", trajectories[:2], ["a", "b"]) == \
        len(trajectories[0]) + len(trajectories[1])
    write_trajectories(tmp_path / "part-1.parquet", trajectories[2:], ["c"])
    (tmp_path / ".part-2.parquet.0123.tmp").write_bytes(b"half a file")  # what a killed writer leaves
    (tmp_path / "_fleet.json").write_text("{}")
    table = ds.dataset(tmp_path, format="parquet").to_table()
    frame = pandas.read_parquet(tmp_path)
    assert len(frame) == table.num_rows == sum(map(len, trajectories))
    for name, trajectory in zip("abc", trajectories):
        rows = frame[frame.id == name]
        assert rows.t.to_numpy().tobytes() == trajectory.t.tobytes()
        assert rows[list(COLUMNS[5:])].to_numpy().tobytes() == trajectory.y.tobytes()


def test_binary_streams_only_and_never_a_terminal(pq, leo):
    class Terminal(io.BytesIO):
        def isatty(self):
            return True

    with pytest.raises(ValueError, match="not written to a terminal"):
        FORMATS["parquet"].write(Terminal(), Ephemeris(leo), Metadata())
    with pytest.raises(TypeError, match="binary"):
        FORMATS["parquet"].write(io.StringIO(), Ephemeris(leo), Metadata())


def test_the_command_line_writes_parquet_for_one_satellite_and_for_many(pq, tmp_path):
    pandas = pytest.importorskip("pandas")
    single = tmp_path / "one.parquet"
    assert main(["propagate", "--days", "0.01", "--format", "Parquet", "--object-id", "ISS", "--output",
                 str(single)]) == 0
    frame = pandas.read_parquet(single)
    assert frame.t.tolist() == [60.0 * k for k in range(15)] + [864.0] and set(frame.id) == {"ISS"}
    assert str(frame.utc[0]) == "2000-01-01 11:58:55.816000+00:00"  # J2000.0, 12:00 TT
    fleet = tmp_path / "fleet.csv"
    fleet.write_text("id,x,y,z,vx,vy,vz\n" + "".join(f"s{k},{7e6 + k * 1e5},0,0,0,7500,100\n" for k in range(3)))
    assert main(["propagate-many", str(fleet), "--days", "0.01", "--format", "parquet", "--output-dir",
                 str(tmp_path / "out")]) == 0
    frame = pandas.read_parquet(tmp_path / "out")
    assert sorted(os.listdir(tmp_path / "out")) == ["s0.parquet", "s1.parquet", "s2.parquet"]
    assert frame.groupby("id").size().to_dict() == {"s0": 16, "s1": 16, "s2": 16}


def test_without_pyarrow_the_package_works_and_parquet_names_the_extra(tmp_path):
    script = f"""
import sys
sys.modules["pyarrow"] = None  # as if it were not installed
import morvantic.cli, morvantic.distributed
from morvantic.formats import FORMATS, Ephemeris, Metadata
assert "parquet" in FORMATS
trajectory = morvantic.propagate({LEO!r}, 2451545.0, duration=60.0)
try:
    FORMATS["parquet"].write(open({str(tmp_path / 'x.parquet')!r}, "wb"), Ephemeris(trajectory), Metadata())
except ImportError as exc:
    print(exc)
sys.exit(morvantic.cli.main(["propagate", "--format", "parquet", "--output", {str(tmp_path / 'y.parquet')!r}]))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert "pip install 'morvantic[parquet]'" in done.stdout
    (line,) = done.stderr.splitlines()  # refused before the propagation, which would print a summary
    assert line.startswith("morvantic: error: ") and "pip install 'morvantic[parquet]'" in line
    assert not (tmp_path / "y.parquet").exists()
