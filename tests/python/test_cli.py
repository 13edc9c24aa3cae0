"""The command line: the README's main job, each format read back, plots, errors, batches."""

import fcntl
import json
import importlib.metadata
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from dataclasses import replace

import numpy as np
import pytest

import morvantic

import morvantic.cli as cli
from morvantic import Epoch, propagate, state_from_elements
from morvantic.cli import main
from morvantic.formats import CSV_HEADER, FORMATS, Format, register_format

ISS = state_from_elements(6778137.0, 0.0005, 51.6, 0.0, 0.0, 0.0, degrees=True)
J2000 = 2451545.0
SATELLITES = [  # id, state (m, m/s) and elements (m, degrees)
    ("ISS", ISS.tolist(), [6778137.0, 0.0005, 51.6, 0.0, 0.0, 0.0]),
    ("GEO-1", [42164000.0, 0.0, 0.0, 0.0, 3074.66, 0.0], [42164000.0, 0.0, 0.1, 75.0, 0.0, 10.0]),
    ("molniya_3", [-1.5e6, -2.7e7, 0.0, 1500.0, -300.0, 3200.0], [26600000.0, 0.74, 63.4, 40.0, 270.0, 0.0]),
]


def launchers():
    yield pytest.param([sys.executable, "-m", "morvantic"], id="python -m morvantic")
    script = shutil.which("morvantic")
    yield pytest.param([script or "morvantic"], id="morvantic",
                       marks=pytest.mark.skipif(script is None, reason="the morvantic script is not installed"))


@pytest.mark.parametrize("launcher", launchers())
def test_the_readme_command_does_the_main_job(launcher, tmp_path):
    done = subprocess.run(launcher + ["propagate"], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == CSV_HEADER and len(lines) == 1 + 1441
    cells = [line.split(",") for line in lines[1:]]
    rows = np.array([[float(v) for v in row[:2] + row[3:]] for row in cells])
    t = np.arange(1441) * 60.0
    assert (rows[:, 0] == t).all()  # --days 1 is 86400 s exactly
    # J2000.0 is 12:00 TT, written in UTC as the default time system: 64.184 s earlier
    assert cells[0][2] == "2000-01-01T11:58:55.816000000" and cells[-1][2] == "2000-01-02T11:58:55.816000000"
    assert rows[0, 1] == Epoch(J2000).utc.jd and rows[-1, 1] == Epoch(J2000 + 1.0).utc.jd
    expected = propagate(ISS, J2000, J2000 + 1.0, method="rk1012")
    assert rows[:, 2:].tobytes() == expected.sample(rows[:, 0]).tobytes()
    (summary,) = done.stderr.splitlines()
    height = expected.geodetic([86400.0]).height[0] / 1000.0
    assert "1441 points" in summary and "rk1012" in summary
    assert f"final height {height:.3f} km above the WGS84 ellipsoid" in summary
    assert os.listdir(tmp_path) == []


def test_help_documents_every_option_and_its_default(capsys):
    commands = cli._parser()._subparsers._group_actions[0].choices
    for name, parser in commands.items():
        assert main([name, "--help"]) == 0
        text = " ".join(capsys.readouterr().out.split())
        for action in parser._actions:
            if not action.option_strings or action.nargs == 0:
                continue
            assert action.option_strings[0] in text
            assert "(default" in action.help or action.required, (name, action.option_strings)


def read_back(path, form):
    """t, jd and y of an ephemeris file, and the file's own extras."""
    if form == "csv":
        rows = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2, usecols=[0, 1, *range(3, 9)])
        return rows[:, 0], rows[:, 1], rows[:, 2:], {}
    if form == "json":
        document = json.loads(path.read_text())
        return np.array(document["t"]), np.array(document["jd"]), np.array(document["y"]), document["options"]
    oem = pytest.importorskip("oem")
    (segment,) = oem.OrbitEphemerisMessage.open(path).segments
    states = list(segment.states)
    first = states[0].epoch
    t = np.array([(state.epoch - first).to_value("sec") for state in states])
    y = np.array([np.concatenate([state.position, state.velocity]) for state in states]) * 1000.0
    return t, None, y, segment.metadata


@pytest.mark.parametrize("form", ["csv", "oem", "json"])
def test_each_format_reads_back(form, tmp_path):
    path = tmp_path / f"out.{form}"
    argv = ["propagate", "--elements", "7000e3", "0.01", "98", "10", "20", "30", "--start", "2460000.25",
            "--days", "0.3", "--every", "120", "--method", "yoshida8", "--step", "20", "--format", form,
            "--output", str(path)]
    assert main(argv) == 0
    t, jd, y, extras = read_back(path, form)
    state = state_from_elements(7000e3, 0.01, 98, 10, 20, 30, degrees=True)
    # --start is a Julian date in the time system, UTC by default; --days 0.3 is 25920 s exactly
    expected = propagate(state, Epoch(2460000.25, "UTC"), duration=25920.0, method="yoshida8", step=20.0)
    times = np.arange(217) * 120.0
    assert len(t) == len(times) and expected.t[-1] == 25920.0
    if form == "oem":
        assert np.abs(t - times).max() < 1e-9  # epochs to the microsecond, here on whole seconds
        assert np.abs(y - expected.sample(times)).max() < 1e-6  # m and m/s
        assert extras["OBJECT_NAME"] == "SATELLITE" and extras["REF_FRAME"] == "GCRF"
        assert extras["START_TIME"].isot.startswith("2023-02-24T18:00:00.000")
        return
    assert t.tobytes() == times.tobytes() and jd.tobytes() == (times / 86400.0 + 2460000.25).tobytes()
    assert y.tobytes() == expected.sample(times).tobytes()
    if form == "json":
        assert extras["method"] == "yoshida8" and extras["every"] == 120.0 and extras["state"] == state.tolist()


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24]), len(data)


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "orbit.png"
    assert main(["propagate", "--days", "0.5", "--plot", str(plot), "--output", str(tmp_path / "out.csv")]) == 0
    (width, height), size = png_size(plot)
    assert (width, height) == (1600, 900) and size > 100_000  # drawn panels, not a blank canvas
    assert sorted(os.listdir(tmp_path)) == ["orbit.png", "out.csv"]


def test_plot_without_matplotlib_names_the_extra(monkeypatch, tmp_path, capsys):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    assert main(["propagate", "--plot", str(tmp_path / "orbit.png"), "--output", str(tmp_path / "out.csv")]) == 2
    assert capsys.readouterr().err == "morvantic: error: --plot needs matplotlib, the package's 'plot' extra: pip install matplotlib\n"
    assert os.listdir(tmp_path) == []


USAGE_ERRORS = [  # argv after "propagate", exit status, what the one line says
    ([], 0, None),
    (["--every", "-1"], 2, "argument --every: must be a finite number of seconds >= 0"),
    (["--days", "inf"], 2, "argument --days: must be a finite number of days, got"),
    (["--days", "one"], 2, "argument --days: expected a number of days, got 'one'"),
    (["--method", "rk9"], 2, "argument --method: invalid choice: 'rk9'"),
    (["--step", "0"], 2, "step must be a positive finite number of seconds"),
    (["--step", "nan"], 2, "step must be a positive finite number of seconds"),
    (["--tol", "0"], 2, "tol must be > 0 for the Runge-Kutta method 'rk1012'"),
    (["--tol", "-1e-9"], 2, "tol must be a finite number >= 0"),
    (["--mass", "0"], 2, "mass must be a positive number of kilograms"),
    (["--start", "inf"], 2, "--start must be an ISO 8601 date and time or a finite Julian date, got 'inf'"),
    (["--start", "2024-13-01"], 2, "--start: not a calendar date and time"),
    (["--start", "1950-01-01"], 2, "--start: UTC is defined from 1960"),
    (["--end", "2451546", "--days", "2"], 2, "argument --days: not allowed with argument --end"),
    (["--state", "1", "2", "3"], 2, "argument --state: expected 6 arguments"),
    (["--state", "7e6", "0", "0", "0", "7.5e3", "x"], 2, "argument --state: invalid float value: 'x'"),
    (["--state", "0", "0", "0", "0", "0", "0"], 2, "state's position must not be the origin"),
    (["--state", "1", "2", "3", "4", "5", "6", "--elements", "1", "2", "3", "4", "5", "6"], 2,
     "argument --elements: not allowed with argument --state"),
    (["--elements", "7e6", "1.5", "0", "0", "0", "0"], 2, "e must lie in [0, 1)"),
    (["--elements", "7e6", "0", "181", "0", "0", "0"], 2, "i must lie in [0, 180] degrees"),
    (["--elements", "-7e6", "0", "0", "0", "0", "0"], 2, "a must be a positive semi-major axis"),
    (["--format", "xml"], 2, "argument --format: invalid choice: 'xml'"),
    (["--format", "oem", "--start", "0", "--time-system", "TT"], 2, "an OEM needs epochs within the calendar "
                                                                     "years 1 to 9999 in TT"),
    (["--format", "oem", "--every", "1e-7"], 2, "an OEM's epochs are written to the microsecond"),
    (["--frame", "MOD"], 2, "--frame must be one of GCRF, EME2000, ITRF"),
    (["--format", "oem", "--object-name", "two\nlines"], 2, "--object-name must be printable ASCII"),
    (["--format", "oem", "--time-system", "LOCAL"], 2, "argument --time-system: invalid choice: 'LOCAL'"),
    (["--output", "/nonexistent/out.csv"], 2, "argument --output: the directory '/nonexistent' does not exist"),
    (["--bogus"], 2, "unrecognized arguments: --bogus"),
    (["--state", "7e6", "0", "0", "0", "0", "1e-3", "--days", "0.1", "--no-impact"], 1,
     "'rk1012' propagation stopped at epoch"),  # it falls through the centre
    (["--state", "0", "-7e6", "0", "7.5e3", "-1.5e-1", "0", "--days", "0.01"], 0, None),  # "-7e6" is a value
]


@pytest.mark.parametrize("argv, status, message", USAGE_ERRORS)
def test_errors_are_one_line_and_an_exit_status(argv, status, message, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert main(["propagate", *argv, "--output", "out.csv"] if "--output" not in argv else ["propagate", *argv]) == status
    err = capsys.readouterr().err
    if message is None:
        assert status == 0 and err.startswith("morvantic: ") and "error" not in err
        return
    (line,) = err.splitlines()
    assert line.startswith("morvantic: error: ") and message in line, line
    assert os.listdir(tmp_path) == []


def test_choices_in_any_case_version_and_options_without_effect(tmp_path, capsys):
    out = tmp_path / "out.oem"
    assert main(["propagate", "--days", "0.01", "--format", "OEM", "--time-system", "tt", "--method", "RK4",
                 "--output", str(out)]) == 0
    text = out.read_text()
    assert "TIME_SYSTEM = TT" in text and "with rk4 under" in text
    assert "warning" not in capsys.readouterr().err
    assert main(["propagate", "--days", "0.01", "--object-name", "ISS", "--output", str(tmp_path / "out.csv")]) == 0
    assert "warning: --object-name has no effect with --format csv; only oem or parquet files record it" in \
        capsys.readouterr().err
    assert main(["propagate", "--days", "0.01", "--start", "60310", "--output", str(tmp_path / "mjd.csv")]) == 2
    assert "UTC is defined from 1960" in capsys.readouterr().err  # a Julian date in UTC, as --time-system says
    assert main(["propagate", "--days", "0.01", "--start", "60310", "--time-system", "TT",
                 "--output", str(tmp_path / "mjd.csv")]) == 0
    assert "if it is a modified Julian date, give --start 2460310.5" in capsys.readouterr().err
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == f"morvantic {morvantic.__version__}\n"
    assert morvantic.__version__ == importlib.metadata.version("morvantic")


def test_no_subcommand_and_debug(capsys):
    assert main([]) == 2
    shown = capsys.readouterr()
    assert shown.out == "" and shown.err.startswith("usage: morvantic")
    assert "propagate-many" in shown.err and "--version" in shown.err
    assert main(["propagate", "--step", "-1", "--debug"]) == 2
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err and err.endswith("morvantic: error: step must be a positive "
                                                                       "finite number of seconds, got -1.0\n")


def test_a_failure_leaves_no_partial_ephemeris(tmp_path, monkeypatch, capsys):
    old = tmp_path / "out.csv"
    old.write_text("an earlier ephemeris\n")
    argv = ["propagate", "--output", str(old)]
    assert main(argv + ["--state", "7e6", "0", "0", "0", "0", "1e-3", "--no-impact"]) == 1  # the propagation fails
    assert old.read_text() == "an earlier ephemeris\n"

    def fill_the_disk(stream, ephemeris, metadata):
        stream.write(CSV_HEADER + "\n0.0,")
        raise OSError(28, "No space left on device", str(old))

    monkeypatch.setitem(FORMATS, "csv", replace(FORMATS["csv"], write=fill_the_disk))
    assert main(argv) == 1
    assert capsys.readouterr().err.splitlines()[-1] == f"morvantic: error: cannot write {old}: No space left on device"
    assert old.read_text() == "an earlier ephemeris\n" and os.listdir(tmp_path) == ["out.csv"]


def write_tsv(stream, ephemeris, metadata):
    stream.write(CSV_HEADER.replace(",", "\t") + "\n")
    for t, jd, y in ephemeris.chunks():
        stream.write("".join("\t".join([repr(a), repr(b), utc, *map(repr, state)]) + "\n"
                             for a, b, utc, state in zip(t.tolist(), jd.tolist(), ephemeris.utc(t), y.tolist())))


@pytest.fixture
def tsv():
    """A scratch tab-separated format that only the registry knows of, gone after the test."""
    entry = register_format(Format("tsv", ".tsv", "the columns of csv between tabs", write_tsv))
    yield entry
    del FORMATS[entry.name]


def test_a_registered_format_is_offered_described_and_written_by_both_commands(tsv, tmp_path, capsys):
    assert main(["propagate", "--help"]) == 0
    assert "or tsv (the columns of csv between tabs) (default: csv)" in " ".join(capsys.readouterr().out.split())
    common = ["--days", "0.1", "--every", "600"]
    assert main(["propagate", *common, "--output", str(tmp_path / "one.csv")]) == 0
    assert main(["propagate", *common, "--format", "tsv", "--output", str(tmp_path / "one.tsv")]) == 0
    text = (tmp_path / "one.tsv").read_text()
    assert text == (tmp_path / "one.csv").read_text().replace(",", "\t") and len(text.splitlines()) == 1 + 16
    states = tmp_path / "states.csv"
    write_satellites(states, 0)
    many = tmp_path / "many"
    assert main(["propagate-many", str(states), *common, "--format", "tsv", "--output-dir", str(many)]) == 0
    assert sorted(os.listdir(many)) == sorted(f"{name}.tsv" for name, *_ in SATELLITES)
    assert (many / "ISS.tsv").read_text() == text  # the default orbit is the ISS row
    for name, *_ in SATELLITES:
        rows = np.loadtxt(many / f"{name}.tsv", delimiter="\t", skiprows=1, usecols=[0, 1, *range(3, 9)])
        assert rows.shape == (16, 8) and rows[-1, 0] == 8640.0


@pytest.mark.parametrize("command", ["propagate", "propagate-many"])
@pytest.mark.parametrize("argv, message", [
    (["--format", "xml"], "argument --format: invalid choice: 'xml'"),
    (["--format", "tsv"], "argument --format: invalid choice: 'tsv'"),  # registered only within its test
    (["--format", "oem", "--every", "1e-7"], "argument --every: an OEM's epochs are written to the microsecond"),
    (["--format", "oem", "--frame", "EME 2000 "], "--frame must be printable ASCII"),
    (["--format", "oem", "--end", "5373484.5", "--time-system", "TT"],
     "the end epoch: an OEM needs epochs within the calendar years"),
    (["--end", "5373484.5"], "--end: UTC is defined from 1960 to the year 9999"),
])
def test_both_commands_refuse_a_format_before_propagating(command, argv, message, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\n")
    where = ["--output", "out.csv"] if command == "propagate" else ["states.csv", "--output-dir", "many"]
    assert main([command, *where, *argv]) == 2
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("morvantic: error: ") and message in line, line
    assert os.listdir(tmp_path) == ["states.csv"]


def test_a_closed_pipe_ends_quietly():
    process = subprocess.Popen([sys.executable, "-m", "morvantic", "propagate", "--every", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.readline() == (CSV_HEADER + "\n").encode()
    process.stdout.close()
    err = process.stderr.read().decode()
    assert process.wait(timeout=300) == 1 and err == ""


def write_satellites(path, column, header=True):
    lines = ["id,a,b,c,d,e,f"] if header else []
    lines.append("# a comment, then a blank line")
    lines.append("")
    lines += [",".join([name] + [repr(float(v)) for v in satellite[column]]) for name, *satellite in SATELLITES]
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("column, option", [(0, "--state"), (1, "--elements")])
def test_propagate_many_writes_what_propagate_writes(column, option, tmp_path):
    states = tmp_path / "states.csv"
    write_satellites(states, column)
    common = ["--days", "0.25", "--every", "300", "--format", "oem", "--method", "rk45"]
    argv = ["propagate-many", str(states), "--output-dir", str(tmp_path / "many"), "--workers", "3", *common]
    assert main(argv + (["--elements"] if column else [])) == 0
    assert sorted(os.listdir(tmp_path / "many")) == sorted(f"{name}.oem" for name, *_ in SATELLITES)
    for name, *satellite in SATELLITES:
        single = tmp_path / f"{name}.oem"
        values = [repr(float(v)) for v in satellite[column]]
        assert main(["propagate", option, *values, *common, "--object-name", name, "--object-id", name,
                     "--output", str(single)]) == 0
        batch = (tmp_path / "many" / f"{name}.oem").read_text().splitlines()
        alone = single.read_text().splitlines()
        assert [line for line in batch if not line.startswith("CREATION_DATE")] == [
            line for line in alone if not line.startswith("CREATION_DATE")]
        read_back(tmp_path / "many" / f"{name}.oem", "oem")


@pytest.mark.parametrize("rows, message", [
    (["A,7e6,0,0,0,7.5e3,0", "a,7.1e6,0,0,0,7.5e3,0"], "states.csv:2: the id 'a' repeats line 1"),
    (["../A,7e6,0,0,0,7.5e3,0"], "states.csv:1: the id '../A' must be letters"),
    (["A,7e6,0,0,0,7.5e3"], "states.csv:1: expected an id and six numbers, got 6 fields"),
    (["A,7e6,0,0,0,7.5e3,0", "B,7e6,0,0,0,7.5e3,zero"], "states.csv:2: expected six numbers after the id"),
    (["A,7e6,0,0,0,7.5e3,0", "B,0,0,0,1,1,1"], "states.csv:2 (B): state's position must not be the origin"),
    (["A,7e6,0,0,0,7.5e3,0", "B,7e6,0,0,0,0,1e-3"], "states.csv:2 (B): 'rk1012' propagation stopped"),
    (["# nothing but a comment"], "states.csv holds no satellite"),
    # a typo in the first row is no header: the satellite is not silently dropped
    (["sat1,7000000,0,0,0,7546,O", "sat2,7000000,0,0,0,7546,0"],
     "states.csv:1: expected six numbers after the id, got 7000000, 0, 0, 0, 7546, O (a header row names all six"),
    (["id,x,y,z,vx,vy,1", "sat2,7000000,0,0,0,7546,0"], "states.csv:1: expected six numbers after the id"),
    (["# a comment first", "", "id,x,y,z,vx,7,vz"], "states.csv:3: expected six numbers after the id"),
    (["id,x,y,z,vx,vy,vz", "sat1,7000000,0,0,0,7546,O"], "states.csv:2: expected six numbers after the id"),
    # usage errors name the line: a field over the csv module's limit
    (["A,7e6,0,0,0,7.5e3,0", "B," + "1" * 200_000 + ",0,0,0,7.5e3,0"],
     "states.csv:2: field larger than field limit (131072)"),
    (["A,7e6,0,0,0,7.5e3,0", '"# a quoted comment', 'over two lines"', "D," + "1" * 200_000 + ",0,0,0,7.5e3,0"],
     "states.csv:4: field larger than field limit"),  # the line, not the row
])
def test_propagate_many_errors_name_the_line(rows, message, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "states.csv").write_text("\n".join(rows) + "\n")
    status = 1 if "propagation stopped" in message else 2
    assert main(["propagate-many", "states.csv", "--output-dir", "many", "--days", "0.1", "--no-impact"]) == status
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("morvantic: error: " + message), line
    assert os.listdir(tmp_path) == ["states.csv"]


def test_propagate_many_names_the_line_and_id_of_a_state_below_the_surface(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "states.csv").write_text("id,x,y,z,vx,vy,vz\nA,7e6,0,0,0,7.5e3,0\nlow,6e6,0,0,0,7.5e3,0\n")
    assert main(["propagate-many", "states.csv", "--output-dir", "many", "--days", "0.01"]) == 2
    assert capsys.readouterr().err == ("morvantic: error: states.csv:3 (low): the state starts 378137 m below the "
                                       "Earth's surface (the WGS84 ellipsoid); impact=False propagates it through "
                                       "the Earth\n")
    assert not os.path.exists("many")


def test_propagate_many_shows_progress_only_on_a_terminal(tmp_path):
    pytest.importorskip("tqdm")
    states = tmp_path / "states.csv"
    write_satellites(states, 0, header=False)
    argv = [sys.executable, "-m", "morvantic", "propagate-many", str(states), "--days", "0.1"]
    piped = subprocess.run(argv + ["--output-dir", str(tmp_path / "piped")], capture_output=True, text=True,
                           timeout=300)
    assert piped.returncode == 0 and piped.stderr.startswith("morvantic: 3 satellites") and "\r" not in piped.stderr
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))  # a terminal of 80 columns
    process = subprocess.Popen(argv + ["--output-dir", str(tmp_path / "terminal")], stdout=subprocess.DEVNULL,
                               stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 300)
        try:
            chunk = os.read(leader, 4096) if ready else b""
        except OSError:  # the terminal closed with the process
            chunk = b""
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert process.wait(timeout=300) == 0
    assert b"3/3" in shown and b"satellite" in shown


def test_propagate_many_takes_a_byte_order_mark_and_the_known_headers(tmp_path):
    states = tmp_path / "states.csv"
    many = tmp_path / "many"
    for text in ("\ufeffsat1,7e6,0,0,0,7.5e3,0\n", "\ufeffid,x,y,z,vx,vy,vz\nsat1,7e6,0,0,0,7.5e3,0\n",
                 "id,a,e,i,raan,argp,nu\nsat1,7e6,0,0,0,0,0\n"):
        states.write_text(text, encoding="utf-8")
        elements = ["--elements"] if "raan" in text else []
        assert main(["propagate-many", str(states), "--output-dir", str(many), "--days", "0.01", *elements]) == 0
        assert os.listdir(many) == ["sat1.csv"]


def test_propagate_many_refuses_bytes_that_are_not_utf8_by_their_line(tmp_path, capsys):
    states = tmp_path / "states.csv"
    states.write_bytes(b"A,7e6,0,0,0,7.5e3,0\n# caf\xe9\n")
    assert main(["propagate-many", str(states), "--output-dir", str(tmp_path / "many")]) == 2
    assert capsys.readouterr().err == (f"morvantic: error: {states}:2: not UTF-8 text (invalid continuation byte "
                                       f"at byte 25)\n")


def test_ids_too_long_for_a_file_name_are_refused_when_the_csv_is_read(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    longest = os.pathconf(tmp_path, "PC_NAME_MAX") - len(".csv")
    fits, too_long = "s" * longest, "t" * (longest + 1)
    (tmp_path / "states.csv").write_text(f"A,7e6,0,0,0,7.5e3,0\n{too_long},7.1e6,0,0,0,7.4e3,0\n")
    assert main(["propagate-many", "states.csv", "--output-dir", "many", "--days", "0.01"]) == 2
    assert capsys.readouterr().err == (f"morvantic: error: states.csv:2: the id 'tttttttttttttttt...' has "
                                       f"{longest + 1} characters, more than the {longest} that a file name in the "
                                       f"output directory leaves for it\n")
    assert os.listdir(tmp_path) == ["states.csv"]  # no file out before the refusal
    # the longest id that fits is written, its temporary name cut short to fit beside it
    (tmp_path / "states.csv").write_text(f"A,7e6,0,0,0,7.5e3,0\n{fits},7.1e6,0,0,0,7.4e3,0\n")
    assert main(["propagate-many", "states.csv", "--output-dir", "many", "--days", "0.01"]) == 0
    assert sorted(os.listdir("many")) == ["A.csv", fits + ".csv"]
    capsys.readouterr()
    assert main(["propagate", "--days", "0.01", "--output", "x" * (longest + 5) + ".csv"]) == 1
    assert capsys.readouterr().err.endswith(": File name too long\n")


@pytest.mark.parametrize("plot", ["out.csv", "./out.csv", "link.csv", "hard.csv", "sub/../out.csv"])
def test_two_outputs_that_are_one_file_are_refused(plot, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out.csv").write_text("an earlier ephemeris\n")
    (tmp_path / "link.csv").symlink_to("out.csv")
    os.link(tmp_path / "out.csv", tmp_path / "hard.csv")
    (tmp_path / "sub").mkdir()
    assert main(["propagate", "--days", "0.01", "--output", "out.csv", "--plot", plot]) == 2
    assert capsys.readouterr().err == (f"morvantic: error: argument --plot: {plot!r} is the same file as --output "
                                       f"'out.csv'; give each its own file\n")
    assert (tmp_path / "out.csv").read_text() == "an earlier ephemeris\n"


@pytest.mark.parametrize("argv, message", [
    (["propagate", "--output", "same.csv", "--events-output", "same.csv"], "'same.csv' is the same file as --output "
                                                                           "'same.csv'"),
    (["propagate", "--output", "same.csv", "--events-output", "alias.csv"], "'alias.csv' is the same file as --output "
                                                                            "'same.csv'"),
    (["propagate", "--output", "other.csv", "--plot", "alias.csv", "--events-output", "same.csv"],
     "'same.csv' is the same file as --plot 'alias.csv'"),
    (["propagate-many", "states.csv", "--output-dir", ".", "--events-output", "A.csv"],
     "'A.csv' is the same file as the ephemeris of 'A' in --output-dir"),
    (["propagate-many", "states.csv", "--output-dir", "many", "--events-output", "states.csv"],
     "'states.csv' is the same file as the states file 'states.csv'"),
    (["propagate-many", "states.csv", "--output-dir", "many", "--events-output", "ev.csv", "--scheduler", "local",
      "--format", "parquet"], "a fleet on a Dask cluster writes no events file"),
])
def test_the_events_file_is_compared_with_every_other_file_before_any_work(argv, message, tmp_path, capsys,
                                                                           monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "same.csv").write_text("an earlier ephemeris\n")
    (tmp_path / "alias.csv").symlink_to("same.csv")
    (tmp_path / "A.csv").write_text("an earlier ephemeris\n")
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\n")
    monkeypatch.setattr(cli, "propagate", refuse_to_propagate)
    monkeypatch.setattr(cli, "propagate_many", refuse_to_propagate)
    assert main([*argv, "--days", "0.01", "--events", "node"]) == 2
    error = capsys.readouterr().err
    assert error.startswith("morvantic: error: argument --events-output: ") and message in error, error
    assert (tmp_path / "same.csv").read_text() == (tmp_path / "A.csv").read_text() == "an earlier ephemeris\n"
    assert (tmp_path / "states.csv").read_text() == "A,7e6,0,0,0,7.5e3,0\n"


def test_events_onto_the_file_standard_output_goes_to_are_refused(tmp_path):
    target = tmp_path / "events.csv"
    with open(target, "w") as stdout:
        done = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--days", "0.01", "--events", "node",
                               "--events-output", str(target)], stdout=stdout, stderr=subprocess.PIPE, text=True,
                              timeout=300)
    assert done.returncode == 2 and done.stderr == (f"morvantic: error: argument --events-output: {str(target)!r} is "
                                                    f"the same file as standard output; give each its own file\n")


def test_a_plot_onto_the_file_standard_output_goes_to_is_refused(tmp_path):
    target = tmp_path / "same.png"
    with open(target, "w") as stdout:
        done = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--days", "0.01", "--plot", str(target)],
                              stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=300)
    assert done.returncode == 2 and done.stderr == (f"morvantic: error: argument --plot: {str(target)!r} is the same "
                                                    f"file as standard output; give each its own file\n")
    assert target.read_text() == "" and os.listdir(tmp_path) == ["same.png"]


def test_propagate_many_refuses_to_replace_its_states_file(tmp_path, capsys):
    many = tmp_path / "many"
    many.mkdir()
    (many / "A.csv").write_text("A,7e6,0,0,0,7.5e3,0\nB,7.1e6,0,0,0,7.4e3,0\n")
    assert main(["propagate-many", str(many / "A.csv"), "--output-dir", str(many), "--days", "0.01"]) == 2
    assert capsys.readouterr().err == (f"morvantic: error: argument --output-dir: {str(many / 'A.csv')!r} would "
                                       f"replace {many / 'A.csv'}, the states file itself\n")
    assert os.listdir(many) == ["A.csv"]


def closed(descriptor, argv, cwd):
    """The command line with descriptor 1 or 2 closed, as a shell's ``>&-`` or ``2>&-`` leaves it."""
    return subprocess.run(["sh", "-c", f'exec "$@" {descriptor}>&-', "sh", sys.executable, "-m", "morvantic", *argv],
                          capture_output=True, cwd=cwd, timeout=300)


def test_with_standard_error_closed_nothing_but_data_reaches_standard_output(tmp_path):
    done = closed(2, ["propagate", "--days", "0.01", "--every", "300"], tmp_path)
    assert done.returncode == 0
    lines = done.stdout.decode().splitlines()
    assert lines[0] == CSV_HEADER and len(lines) == 1 + 4
    assert all(len(line.split(",")) == 9 and "morvantic" not in line for line in lines)
    done = closed(2, ["propagate", "--days", "0.01", "--output", "out.csv"], tmp_path)
    assert done.returncode == 0 and done.stdout == b""
    assert len((tmp_path / "out.csv").read_text().splitlines()) == 1 + 16
    assert closed(2, ["propagate", "--days", "nan"], tmp_path).stdout == b""  # the error goes nowhere
    assert closed(2, ["propagate", "--days", "nan"], tmp_path).returncode == 2
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\n")
    done = closed(2, ["propagate-many", "states.csv", "--output-dir", "many", "--days", "0.01"], tmp_path)
    assert done.returncode == 0 and done.stdout == b"" and os.listdir(tmp_path / "many") == ["A.csv"]


def test_a_closed_standard_output_is_an_error_before_the_propagation(tmp_path):
    done = closed(1, ["propagate", "--days", "100"], tmp_path)
    # (the last line: a sanitizer preloaded by tools/leak-check may warn before it)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines()[-1] == ("morvantic: error: standard output is closed; give a file "
                                                     "with --output")
    done = closed(1, ["propagate", "--days", "0.01", "--output", "out.csv"], tmp_path)
    assert done.returncode == 0 and done.stderr.decode().splitlines()[-1].startswith("morvantic: 16 points to out.csv")


SLOW_FORMAT = """
import signal, sys, time

signal.signal(signal.SIGHUP, signal.SIG_DFL)  # as from a terminal, even where we were started under nohup
from morvantic.cli import main
from morvantic.formats import Format, register_format

def write_slowly(stream, ephemeris, metadata):
    stream.write("x" * 100000 + "\\n")
    stream.flush()
    while True:  # never done: stopped only by a signal
        stream.write("y\\n")
        time.sleep(0.01)

register_format(Format("slow", ".slow", "a writer that never ends", write_slowly))
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("command", ["propagate", "propagate-many"])
def test_a_termination_during_a_write_leaves_no_temporary_file(tmp_path, signum, command):
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\n")
    if command == "propagate":
        (tmp_path / "out.slow").write_text("an earlier ephemeris\n")
        where, directory = ["--output", "out.slow"], tmp_path
    else:
        where, directory = ["states.csv", "--output-dir", "many"], tmp_path / "many"
    process = subprocess.Popen([sys.executable, "-c", SLOW_FORMAT, command, *where, "--format", "slow",
                                "--days", "0.01"], cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not any(name.endswith(".tmp") for name in (os.listdir(directory) if directory.exists() else [])):
            assert process.poll() is None and time.monotonic() < deadline, "no temporary file appeared"
            time.sleep(0.01)
        process.send_signal(signum)
        assert process.wait(timeout=60) == 128 + signum
    finally:
        process.kill()
    assert process.stderr.read() == f"morvantic: error: terminated by {signal.Signals(signum).name}\n"
    if command == "propagate":
        assert sorted(os.listdir(tmp_path)) == ["out.slow", "states.csv"]
        assert (tmp_path / "out.slow").read_text() == "an earlier ephemeris\n"
    else:
        assert os.listdir(directory) == []


SLOW_EVENTS = """
import csv, sys, time
from morvantic.cli import main

class Slow:
    def __init__(self, *args, **kwargs):
        self.stream = args[0]
    def writeheader(self):
        self.stream.write("x" * 100000 + "\\n")
        self.stream.flush()
        while True:  # never done: stopped only by a signal
            time.sleep(0.01)

csv.DictWriter = Slow
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("command", ["propagate", "propagate-many"])
def test_a_termination_while_the_events_are_written_leaves_no_temporary_file(tmp_path, command):
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\n")
    (tmp_path / "events.csv").write_text("earlier events\n")
    where = ["--output", "out.csv"] if command == "propagate" else ["states.csv", "--output-dir", "many"]
    process = subprocess.Popen([sys.executable, "-c", SLOW_EVENTS, command, *where, "--days", "0.01", "--events",
                                "node", "--events-output", "events.csv"], cwd=tmp_path, stderr=subprocess.PIPE,
                               text=True)
    try:
        deadline = time.monotonic() + 120
        while not any(name.startswith(".events.csv") for name in os.listdir(tmp_path)):
            assert process.poll() is None and time.monotonic() < deadline, "no temporary file appeared"
            time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 128 + signal.SIGTERM
    finally:
        process.kill()
    assert process.stderr.read().endswith("morvantic: error: terminated by SIGTERM\n")
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
    assert (tmp_path / "events.csv").read_text() == "earlier events\n"


def test_a_termination_while_propagating_keeps_its_immediate_effect(tmp_path):
    """Outside the writes SIGTERM keeps its default action: a propagation deep in the library
    stops at once, not when it returns to Python."""
    process = subprocess.Popen([sys.executable, "-m", "morvantic", "propagate", "--days", "300", "--method", "rk4",
                                "--step", "1", "--every", "3600", "--output", "out.csv"], cwd=tmp_path,
                               stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    assert process.poll() is None, "the propagation ended before the signal"
    started = time.monotonic()
    process.send_signal(signal.SIGTERM)
    assert process.wait(timeout=60) == -signal.SIGTERM and time.monotonic() - started < 5
    assert os.listdir(tmp_path) == []


def refuse_to_propagate(*args, **kwargs):
    raise AssertionError("propagated what the cadence check should have refused")


@pytest.mark.parametrize("argv, message", [
    (["propagate", "--every", "1e-6", "--output", "out.csv"],
     "argument --every: 1e-06 s over a span of 86400.0 s gives 8.64e+10 points a file, more than the 1e+08 allowed; "
     "use a larger --every, or 0 for the integrator's own points"),
    (["propagate", "--every", "1e-6"], "gives 8.64e+10 points a file"),  # standard output is no exception
    (["propagate-many", "states.csv", "--output-dir", "many", "--every", "1e-300"],
     "argument --every: 1e-300 s over a span of 86400.0 s gives 8.64e+304 points a file, more than the 1e+08"),
    (["propagate-many", "states.csv", "--output-dir", "many", "--every", "5e-324", "--days", "1e5"],
     "argument --every: 5e-324 s over a span of 8640000000.0 s gives inf points a file"),
])
def test_an_absurd_cadence_is_refused_before_propagating(argv, message, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli, "propagate", refuse_to_propagate)
    monkeypatch.setattr(cli, "propagate_many", refuse_to_propagate)
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\n")
    assert main(argv) == 2
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("morvantic: error: argument --every: ") and message in line, line
    assert os.listdir(tmp_path) == ["states.csv"]


def test_a_cadence_whose_files_exceed_the_free_space_is_refused(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli, "propagate", refuse_to_propagate)
    monkeypatch.setattr(cli, "propagate_many", refuse_to_propagate)
    def small_disk(path):  # 100 blocks of 4096 bytes free
        return os.statvfs_result((4096, 4096, 1000, 100, 100, 1000, 100, 100, 0, 255))

    monkeypatch.setattr(cli.os, "statvfs", small_disk)
    (tmp_path / "states.csv").write_text("A,7e6,0,0,0,7.5e3,0\nB,7.1e6,0,0,0,7.4e3,0\n")
    assert main(["propagate", "--every", "1", "--output", "out.csv"]) == 2
    assert capsys.readouterr().err == ("morvantic: error: argument --every: a csv file of 86401 points takes at least "
                                       "2.85e+06 bytes, more than the 4.1e+05 bytes free in "
                                       f"{tmp_path}; use a larger --every\n")
    assert main(["propagate-many", "states.csv", "--output-dir", "many", "--every", "60", "--format", "oem"]) == 2
    assert capsys.readouterr().err.startswith("morvantic: error: argument --every: 2 oem files of 1441 points take "
                                              "at least 4.93e+05 bytes, more than the 4.1e+05 bytes free in many")
    monkeypatch.undo()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli.os, "statvfs", small_disk)
    assert main(["propagate", "--every", "0", "--days", "0.01", "--output", "out.csv"]) == 0  # no cadence, no estimate


def test_a_batch_out_of_memory_names_the_line_the_satellite_and_the_size(tmp_path, capsys, monkeypatch):
    import morvantic._library as library

    real = library.integrate

    def integrate(job, state, *rest, **options):
        if state[0] == 7.1e6:
            raise MemoryError()
        return real(job, state, *rest, **options)

    monkeypatch.setattr(library, "integrate", integrate)
    # No block the engine can hold: one at a time.
    monkeypatch.setattr("morvantic._blocks.pooled", lambda tasks, *rest: ((k, None) for k in range(len(tasks))))
    states = tmp_path / "states.csv"
    states.write_text("A,7e6,0,0,0,7.5e3,0\n# the next one\nB,7.1e6,0,0,0,7.4e3,0\n")
    for workers in ("1", "2"):
        assert main(["propagate-many", str(states), "--output-dir", str(tmp_path / "many"), "--method", "rk4",
                     "--step", "60", "--start", "0", "--time-system", "tt", "--days", "0.1", "--workers", workers]) == 1
        assert capsys.readouterr().err == (f"morvantic: error: {states}:3 (B): out of memory in a 'rk4' propagation "
                                           f"of 144 steps over 8640 s, 145 points (9.28e+03 bytes) with every point "
                                           f"kept\n")


def test_a_streamed_cadence_writes_what_sampling_the_whole_run_writes(tmp_path):
    pytest.importorskip("matplotlib")
    common = ["propagate", "--days", "0.3", "--every", "437", "--method", "yoshida8", "--step", "20"]
    assert main(common + ["--output", str(tmp_path / "streamed.csv")]) == 0
    # A plot keeps the integrator's points, and the cadence is sampled from them afterwards.
    assert main(common + ["--output", str(tmp_path / "whole.csv"), "--plot", str(tmp_path / "p.png")]) == 0
    assert (tmp_path / "streamed.csv").read_bytes() == (tmp_path / "whole.csv").read_bytes()


def test_propagate_many_keeps_going_past_failures(tmp_path, capsys):
    states = tmp_path / "states.csv"
    states.write_text("good,7e6,0,0,0,7546,0\nfalls,7e6,0,0,0,0,0\nalso_good,8e6,0,0,0,7058,0\n")
    out = tmp_path / "out"
    argv = ["propagate-many", str(states), "--output-dir", str(out), "--days", "0.1", "--no-impact"]
    assert main(argv) == 1
    assert f"{states}:2 (falls):" in capsys.readouterr().err and not out.exists()
    assert main(argv + ["--keep-going"]) == 1
    err = capsys.readouterr().err
    assert sorted(os.listdir(out)) == ["also_good.csv", "good.csv"]
    assert f"failed: {states}:2 (falls): 'rk1012' propagation stopped at epoch" in err
    assert "1 of 3 satellites failed; the others were written" in err


def test_the_readme_fleet_example_runs_as_written(tmp_path):
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    if not readme.exists() or shutil.which("morvantic") is None:
        pytest.skip("needs the README and the installed command")
    blocks = [block for block in re.findall(r"```sh\n(.*?)```", readme.read_text(encoding="utf-8"), re.DOTALL)
              if "cat > fleet.csv" in block]
    assert len(blocks) == 1
    done = subprocess.run(["bash", "-e", "-c", blocks[0]], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["iss.json", "sso.json"]


def test_propagate_many_takes_each_satellite_s_epoch_from_its_column(tmp_path, capsys):
    rows = ["id,epoch,x,y,z,vx,vy,vz", "early,2024-03-01T00:00:00,7e6,0,0,0,7546,0",
            "late,2024-03-01T06:00:00.5,7.1e6,0,0,0,7500,0", "jd,2460370.75,6.9e6,0,0,0,7600,0"]
    (tmp_path / "fleet.csv").write_text("\n".join(rows) + "\n")
    common = ["--days", "0.125", "--every", "600", "--format", "json"]
    assert main(["propagate-many", str(tmp_path / "fleet.csv"), "--output-dir", str(tmp_path / "out"), *common]) == 0
    for name, start, state in [("early", "2024-03-01T00:00:00", "7e6 0 0 0 7546 0"),
                               ("late", "2024-03-01T06:00:00.5", "7.1e6 0 0 0 7500 0"),
                               ("jd", "2460370.75", "6.9e6 0 0 0 7600 0")]:
        assert main(["propagate", "--start", start, "--state", *state.split(), *common,
                     "--output", str(tmp_path / f"{name}.json")]) == 0
        batch, alone = (json.loads((path / f"{name}.json").read_text()) for path in (tmp_path / "out", tmp_path))
        assert batch["utc"] == alone["utc"] and batch["y"] == alone["y"] and batch["options"]["start"] == \
            alone["options"]["start"]
    # A common end, and the errors: --start beside the column, an epoch that is none.
    assert main(["propagate-many", str(tmp_path / "fleet.csv"), "--output-dir", str(tmp_path / "end"),
                 "--end", "2024-03-01T12:00:00", "--format", "csv"]) == 0
    ends = [(tmp_path / "end" / f"{name}.csv").read_text().splitlines()[-1].split(",")[2] for name in ("early", "late")]
    assert ends == ["2024-03-01T12:00:00.000000000"] * 2
    capsys.readouterr()
    assert main(["propagate-many", str(tmp_path / "fleet.csv"), "--output-dir", str(tmp_path / "x"),
                 "--start", "2024-03-01"]) == 2
    assert "--start" in capsys.readouterr().err
    (tmp_path / "bad.csv").write_text("\n".join(rows[:2] + ["b,yesterday,7e6,0,0,0,7546,0"]) + "\n")
    assert main(["propagate-many", str(tmp_path / "bad.csv"), "--output-dir", str(tmp_path / "x")]) == 2
    assert "bad.csv:3 (b) epoch must be an ISO 8601 date" in capsys.readouterr().err
