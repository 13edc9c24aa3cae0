"""Ephemeris files: calendar epochs, the points written, and each format read back."""

import datetime
import io
import json
import os
import threading

import numpy as np
import pytest

from morvantic import Epoch, Trajectory, propagate, state_from_elements
from morvantic.formats import (CSV_HEADER, FORMATS, Ephemeris, Format, iso_from_jd, open_atomically,
                               register_format, write_csv, write_json, write_oem)

LEO = state_from_elements(6778137.0, 0.0005, 51.6, 30.0, 40.0, 50.0, degrees=True).tolist()
CREATED = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)


@pytest.fixture(scope="module")
def leo():
    """Two hours of LEO from a Julian date that is no whole millisecond as a double."""
    return propagate(LEO, 2451545.1, 2451545.1 + 1.0 / 12.0)


def made_up(times, start=2451545.0):
    """A trajectory with the given elapsed seconds, for what only the time axis decides."""
    t = np.array(times, dtype=float)
    y = np.tile(LEO, (len(t), 1)) + t[:, None]  # distinct states, to see which are written
    return Trajectory(t, start + t / 86400.0, y, "rk4", len(t) - 1, 60.0)


@pytest.mark.parametrize("jd, seconds, iso", [
    (2451545.0, 0.0, "2000-01-01T12:00:00.000"),
    (2451544.5, 0.0, "2000-01-01T00:00:00.000"),
    (2451544.5 - 2.0**-30, 0.0, "2000-01-01T00:00:00.000"),  # 80 us before midnight: the next day
    (2451544.5 - 2.0**-26, 0.0, "1999-12-31T23:59:59.999"),  # 1.3 ms before
    (2451603.5, 0.0, "2000-02-29T00:00:00.000"),
    (2415079.5, 0.0, "1900-03-01T00:00:00.000"),  # 1900 has no 29 February
    (2451545.1, 0.0, "2000-01-01T14:24:00.000"),  # the double is 20 us short; cascaded truncation gives 23:59.999
    (2451545.1, 86400.0 * 366, "2001-01-01T14:24:00.000"),
    (2451545.0, 0.0006, "2000-01-01T12:00:00.001"),
    (2451545.0, -0.0004, "2000-01-01T12:00:00.000"),
    (1721425.5, 0.0, "0001-01-01T00:00:00.000"),
    (5373484.5, -0.001, "9999-12-31T23:59:59.999"),
])
def test_calendar_epochs(jd, seconds, iso):
    assert iso_from_jd(jd, seconds) == iso


@pytest.mark.parametrize("jd", [1721425.5 - 1e-6, 5373484.5, 0.0])
def test_epochs_outside_the_four_digit_years_are_refused(jd):
    with pytest.raises(ValueError, match="calendar years 1 to 9999"):
        iso_from_jd(jd)


def test_calendar_epochs_agree_with_astropy():
    time = pytest.importorskip("astropy.time")
    rng = np.random.default_rng(5)
    for jd, seconds in zip(rng.uniform(1721426.0, 5373484.0, 400), rng.uniform(-4e5, 4e5, 400)):
        expected = (time.Time(jd, format="jd", scale="tt", precision=3)
                    + time.TimeDelta(seconds, format="sec")).isot.zfill(23)
        assert iso_from_jd(jd, seconds) == expected, (jd, seconds)


@pytest.mark.parametrize("times, every, written", [
    ([0.0, 100.0], 30.0, [0.0, 30.0, 60.0, 90.0, 100.0]),
    ([0.0, 90.0], 30.0, [0.0, 30.0, 60.0, 90.0]),
    ([0.0, 90.0005], 30.0, [0.0, 30.0, 60.0, 90.0005]),  # the end replaces a sample within 1 ms of it
    ([0.0, 90.002], 30.0, [0.0, 30.0, 60.0, 90.0, 90.002]),
    ([0.0, 20.0], 30.0, [0.0, 20.0]),
    ([0.0, 0.0004], 30.0, [0.0, 0.0004]),
    ([0.0], 30.0, [0.0]),
    ([0.0, 7.0, 19.5], 0.0, [0.0, 7.0, 19.5]),
])
def test_ephemeris_points(times, every, written):
    ephemeris = Ephemeris(made_up(times), every)
    t = np.concatenate([t for t, _, _ in ephemeris.chunks(states=False)])
    assert t.tolist() == written and len(ephemeris) == len(written)


def test_a_long_ephemeris_is_written_in_chunks_without_drift(leo):
    ephemeris = Ephemeris(leo, 0.05)
    chunks = list(ephemeris.chunks())
    assert len(chunks) > 1
    t = np.concatenate([c[0] for c in chunks])
    assert len(t) == len(ephemeris) == 144001 and t[-1] == leo.t[-1]
    assert (t[:-1] == np.arange(144000) * 0.05).all()
    y = np.concatenate([c[2] for c in chunks])
    assert (y[::1000] == leo.sample(t[::1000])).all()


def csv_rows(ephemeris, frame="GCRF"):
    """The numbers of a CSV, and its column of UTC texts."""
    stream = io.StringIO()
    write_csv(stream, ephemeris, frame)
    lines = stream.getvalue().splitlines()
    assert lines[0] == CSV_HEADER
    cells = [line.split(",") for line in lines[1:]]
    return np.array([[float(v) for v in row[:2] + row[3:]] for row in cells]), [row[2] for row in cells]


@pytest.mark.parametrize("every", [60.0, 0.0])
def test_csv_holds_every_double_exactly_and_the_utc_of_each_point(leo, every):
    rows, utc = csv_rows(Ephemeris(leo, every))
    if every:
        t = np.append(np.arange(120) * 60.0, leo.t[-1])
        expected = np.column_stack([t, 2451545.1 + t / 86400.0, leo.sample(t)])
    else:
        expected = np.column_stack([leo.t, leo.jd, leo.y])
    assert rows.tobytes() == expected.tobytes()
    # JD 2451545.1 TT, 20 us short of 14:24 TT as a double, is 14:22:55.816008047 UTC
    assert utc[0] == "2000-01-01T14:22:55.816008047" and utc == (leo.epoch + expected[:, 0]).utc.iso(9).tolist()


def test_csv_states_in_another_frame_and_no_utc_before_1960():
    rows, utc = csv_rows(Ephemeris(propagate(LEO, 2460000.5, 2460000.6), 600.0), "ITRF")
    trajectory = propagate(LEO, 2460000.5, 2460000.6)
    assert rows[:, 2:].tobytes() == trajectory.in_frame("ITRF", rows[:, 0]).y.tobytes()
    assert set(csv_rows(Ephemeris(made_up([0.0, 60.0], start=0.0)))[1]) == {""}


def test_json_holds_the_options_and_the_arrays_exactly(leo):
    stream = io.StringIO()
    write_json(stream, Ephemeris(leo, 600.0), {"method": "rk1012", "every": 600.0}, "EME2000")
    document = json.loads(stream.getvalue())
    rows, utc = csv_rows(Ephemeris(leo, 600.0), "EME2000")
    assert document["options"] == {"method": "rk1012", "every": 600.0}
    assert (document["frame"], document["time_system"]) == ("EME2000", "TT")
    assert document["t"] == rows[:, 0].tolist() and document["jd"] == rows[:, 1].tolist()
    assert document["y"] == rows[:, 2:].tolist() and document["utc"] == utc


def read_oem(text, tmp_path):
    oem = pytest.importorskip("oem")
    path = tmp_path / "ephemeris.oem"
    path.write_text(text)
    return oem.OrbitEphemerisMessage.open(path)


@pytest.mark.parametrize("frame, time_system, every", [("GCRF", "UTC", 60.0), ("EME2000", "TT", 0.0),
                                                       ("ITRF", "TAI", 61.7), ("ITRF2014", "TDB", 0.0),
                                                       ("GCRF", None, 600.0)])  # the epoch's own scale, TT
def test_each_oem_state_is_the_trajectory_at_its_epoch_as_read_back(leo, tmp_path, frame, time_system, every):
    pytest.importorskip("astropy")
    stream = io.StringIO()
    ephemeris = Ephemeris(leo, every)
    write_oem(stream, ephemeris, object_name="ISS", object_id="1998-067A", frame=frame, time_system=time_system,
              created=CREATED)
    text = stream.getvalue()
    message = read_oem(text, tmp_path)
    assert message.version == "2.0" and message.header["ORIGINATOR"] == "MORVANTIC"
    assert message.header["CREATION_DATE"].datetime == CREATED
    (segment,) = message.segments
    metadata = segment.metadata
    assert [metadata[key] for key in ("OBJECT_NAME", "OBJECT_ID", "CENTER_NAME", "REF_FRAME", "TIME_SYSTEM")] == [
        "ISS", "1998-067A", "EARTH", frame, time_system or "TT"]
    assert "COMMENT Earth orientation: IERS finals2000A.all" in text  # in every frame: events use it too
    states = list(segment.states)
    assert len(states) == len(ephemeris)
    epochs = [line.split()[0] for line in text.split("META_STOP\n\n")[1].splitlines()]
    assert [Epoch(metadata[key]).iso(6) for key in ("START_TIME", "STOP_TIME")] == [epochs[0], epochs[-1]]
    assert all(len(epoch) == 26 for epoch in epochs)  # to the microsecond
    read = Epoch([state.epoch for state in states])
    elapsed = read.seconds_since(leo.epoch)
    # Within the span to the nanosecond the scale conversions keep
    assert -1e-9 <= elapsed[0] and elapsed[-1] <= leo.t[-1] + 1e-9 and np.all(np.diff(elapsed) > 0.0)
    nominal = np.concatenate([t for t, _, _ in ephemeris.chunks(states=False)])
    off = np.abs(elapsed - nominal)
    assert off[1:-1].max() <= 0.5e-6 + 1e-9 and max(off[0], off[-1]) < 1e-6  # the nearest microsecond, the ends inwards
    expected = leo.in_frame(frame, elapsed).y
    written = np.array([np.concatenate([state.position, state.velocity]) for state in states]) * 1000.0
    assert np.abs(written[:, :3] - expected[:, :3]).max() < 1e-6  # m; the task asks for 1 mm
    assert np.abs(written[:, 3:] - expected[:, 3:]).max() < 1e-9  # m/s


def test_oem_keeps_the_later_of_two_points_on_one_microsecond(tmp_path):
    trajectory = made_up([0.0, 60.0, 60.0000004])
    stream = io.StringIO()
    write_oem(stream, Ephemeris(trajectory), object_name="A", object_id="B", frame="GCRF", time_system="TT")
    (segment,) = read_oem(stream.getvalue(), tmp_path).segments
    assert [state.epoch.datetime for state in segment.states] == [datetime.datetime(2000, 1, 1, 12, minute)
                                                                  for minute in (0, 1)]
    # written at 12:01:00.000000 TT, so the state there: the stored point at 60 s
    assert list(segment.states)[-1].position * 1000.0 == pytest.approx(trajectory.y[1, :3], abs=1e-6)
    assert segment.metadata["REF_FRAME"] == "GCRF" and segment.metadata["TIME_SYSTEM"] == "TT"


@pytest.mark.parametrize("name", ["", " ISS", "ISS\nMETA_STOP", "Zürich"])
def test_oem_values_that_would_break_the_message_are_refused(name):
    with pytest.raises(ValueError, match="OBJECT_NAME must be printable ASCII"):
        write_oem(io.StringIO(), Ephemeris(made_up([0.0])), object_name=name, object_id="X")


@pytest.mark.parametrize("name, extension, write, error, message", [
    ("csv", ".txt", print, ValueError, "the format 'csv' is registered already"),
    ("-x", ".x", print, ValueError, "name must be lower-case"),  # argparse would take it for an option
    ("TSV", ".tsv", print, ValueError, "name must be lower-case"),
    ("tsv", "tsv", print, ValueError, "extension must be '.'"),
    ("tsv", ".t/../x", print, ValueError, "extension must be '.'"),  # a satellite's file outside --output-dir
    ("tsv", ".tsv", None, TypeError, "callable write"),
])
def test_register_format_refuses_an_entry_that_would_break_the_command_line(name, extension, write, error, message):
    with pytest.raises(error, match=message):
        register_format(Format(name, extension, "scratch", write))
    assert list(FORMATS) == ["csv", "oem", "json", "parquet"] and FORMATS["csv"].extension == ".csv"


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    path = tmp_path / "ephemeris.csv"
    path.write_text("old\n")
    with pytest.raises(RuntimeError):
        with open_atomically(path) as stream:
            stream.write("new, but not complete")
            raise RuntimeError("disk full")
    assert path.read_text() == "old\n" and os.listdir(tmp_path) == ["ephemeris.csv"]
    with open_atomically(path) as stream:
        stream.write("new\n")
    assert path.read_text() == "new\n" and os.listdir(tmp_path) == ["ephemeris.csv"]


def test_a_symbolic_link_stays_and_its_target_is_replaced(tmp_path):
    target, link = tmp_path / "target.csv", tmp_path / "link.csv"
    target.write_text("old\n")
    link.symlink_to(target)
    with open_atomically(link) as stream:
        stream.write("new\n")
    assert link.is_symlink() and target.read_text() == "new\n"


def test_a_pipe_is_written_directly(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_text()), daemon=True)
    reader.start()
    with open_atomically(fifo) as stream:
        stream.write("through the pipe\n")
    reader.join(timeout=10)
    assert received == ["through the pipe\n"] and os.listdir(tmp_path) == ["fifo"]


def test_the_point_count_is_known_before_propagating_and_an_uncountable_one_refused():
    from morvantic.formats import count_points

    for times, every in [([0.0, 100.0], 30.0), ([0.0, 90.0005], 30.0), ([0.0, 86400.0], 60.0), ([0.0, 20.0], 30.0)]:
        assert count_points(times[-1], every) == len(Ephemeris(made_up(times), every))
    with pytest.raises(ValueError, match="more points than can be counted"):
        Ephemeris(made_up([0.0, 86400.0]), 5e-324)  # was an OverflowError from math.floor
    with pytest.raises(ValueError, match="more points than can be counted"):
        count_points(1e300, 1e-300)


def test_a_name_as_long_as_the_directory_allows_gets_a_temporary_name_that_fits(tmp_path):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    for length in (longest - 14, longest):
        path = tmp_path / ("n" * length)
        with open_atomically(path) as stream:  # the temporary name beside it, cut short to fit
            (temporary,) = [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
            assert len(temporary) <= longest and temporary.startswith(".nnnn")
            stream.write("complete\n")
        assert path.read_text() == "complete\n"
    assert sorted(os.listdir(tmp_path)) == sorted("n" * length for length in (longest - 14, longest))


def test_a_link_only_the_kernel_can_follow_is_written_directly():
    read, write = os.pipe()
    try:
        with open_atomically(f"/proc/self/fd/{write}") as stream:  # as /dev/stdout is, on a pipe
            stream.write("through the pipe\n")
        assert os.read(read, 100) == b"through the pipe\n"
    finally:
        os.close(read)
        os.close(write)


# --- deliverables from Python ------------------------------------------------------------------

@pytest.mark.parametrize("every, frame", [(60.0, "GCRF"), (0.0, "EME2000"), (300.0, "ITRF")])
def test_an_oem_names_a_lagrange_degree_that_an_independent_reader_reproduces_it_with(tmp_path, every, frame):
    pytest.importorskip("astropy")
    run = propagate(LEO, "2024-03-01T00:00:00", duration=21600.0)
    path = tmp_path / "leo.oem"
    assert run.to_oem(path, object_name="ISS", object_id="1998-067A", frame=frame, every=every) == len(
        Ephemeris(run, every))
    text = path.read_text()
    message = read_oem(text, tmp_path)
    (segment,) = message.segments
    metadata = segment.metadata
    assert metadata["USEABLE_START_TIME"] == metadata["START_TIME"] and \
        metadata["USEABLE_STOP_TIME"] == metadata["STOP_TIME"]
    assert metadata["INTERPOLATION"] == "LAGRANGE"
    degree = int(metadata["INTERPOLATION_DEGREE"])
    (comment,) = [line for line in text.splitlines() if line.startswith("COMMENT Lagrange")]
    stated = float(comment.split(" to ")[1].split(" m ")[0])
    assert comment.startswith(f"COMMENT Lagrange interpolation of degree {degree} reproduces")
    # Read back and interpolated by the reader at the middles between points, well inside the file.
    epochs = [state.epoch for state in segment.states]
    middles = [epochs[k] + (epochs[k + 1] - epochs[k]) / 2 for k in range(8, len(epochs) - 8, 7)]
    read = np.array([message(epoch).position for epoch in middles]) * 1000.0
    elapsed = np.array([float(Epoch(epoch).seconds_since(run.epoch)) for epoch in middles])
    errors = np.linalg.norm(read - run.in_frame(frame, elapsed).position, axis=1)
    assert errors.max() <= 2.0 * stated + 1e-5  # what the file says, to the reader's own rounding
    if every == 60.0:  # a minute in LEO: a millimetre at a low degree
        assert degree <= 9 and stated <= 1e-3 and errors.max() <= 1e-3


def test_the_writers_of_a_trajectory_give_the_command_lines_files(tmp_path, capsys):
    from morvantic.cli import main

    elements = ["6778137", "0.0005", "51.6", "30", "40", "50"]
    run = propagate(state_from_elements(*map(float, elements), degrees=True), "2024-03-01T00:00:00", duration=7200.0)
    for name in FORMATS:
        if name == "parquet":
            pytest.importorskip("pyarrow")
        cli, mine = tmp_path / f"cli{FORMATS[name].extension}", tmp_path / f"mine{FORMATS[name].extension}"
        assert main(["propagate", "--start", "2024-03-01T00:00:00", "--days", str(7200.0 / 86400.0), "--elements",
                     *elements, "--format", name, "--frame", "EME2000", "--every", "120", "--output", str(cli),
                     "--object-name", "ISS", "--object-id", "1998-067A"]) == 0
        getattr(run, f"to_{name}")(mine, frame="EME2000", every=120.0, object_name="ISS", object_id="1998-067A",
                                   time_system="UTC")
        if name == "parquet":
            import pandas
            a, b = pandas.read_parquet(cli), pandas.read_parquet(mine)
            assert a.equals(b)
            continue
        if name == "json":
            a, b = json.loads(cli.read_text()), json.loads(mine.read_text())
            assert {k: a[k] for k in a if k != "options"} == {k: b[k] for k in b if k != "options"}
            continue
        a, b = cli.read_text().splitlines(), mine.read_text().splitlines()
        assert len(a) == len(b)
        if name == "oem":  # the command line samples its own samples at the written epochs, a nanosecond off
            head = a.index("META_STOP") + 2
            assert [x for x in a[:head] if not x.startswith("CREATION_DATE")] == \
                [x for x in b[:head] if not x.startswith("CREATION_DATE")]
            assert [x.split()[0] for x in a[head:]] == [x.split()[0] for x in b[head:]]
            np.testing.assert_allclose([[float(v) for v in x.split()[1:]] for x in a[head:]],
                                       [[float(v) for v in x.split()[1:]] for x in b[head:]], rtol=1e-15, atol=1e-12)
        else:
            assert a == b
    capsys.readouterr()
    # The extension chooses the format; a stream needs it named; a name no format has is refused.
    assert run.write(tmp_path / "by-extension.oem", object_name="ISS") == len(run)
    assert "CCSDS_OEM_VERS" in (tmp_path / "by-extension.oem").read_text()
    stream = io.StringIO()
    run.write(stream, "csv", every=3600.0)
    assert stream.getvalue().splitlines()[0] == CSV_HEADER and len(stream.getvalue().splitlines()) == 4
    with pytest.raises(ValueError, match="no format has the extension"):
        run.write(tmp_path / "x.txt")
    with pytest.raises(TypeError, match="format must be given"):
        run.write(io.StringIO())
    with pytest.raises(ValueError, match="object_name must be printable"):
        run.to_oem(tmp_path / "bad.oem", object_name=" padded")
    assert not (tmp_path / "bad.oem").exists()
