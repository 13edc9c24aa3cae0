"""The command line's epochs and frames: --start and --end as ISO dates or Julian dates in
--time-system, exact --days, J2000.0 labelled in any scale, --frame transforming what is written,
and each OEM state at the instant its epoch names."""

import json

import numpy as np
import pytest

from morvantic import Epoch, propagate, state_from_elements
from morvantic.cli import main

ISS = state_from_elements(6778137.0, 0.0005, 51.6, 0.0, 0.0, 0.0, degrees=True)


def csv_of(path):
    cells = [line.split(",") for line in path.read_text().splitlines()[1:]]
    return np.array([[float(v) for v in row[:2] + row[3:]] for row in cells]), [row[2] for row in cells]


def test_an_earth_fixed_oem_in_tdb_holds_each_state_at_its_epoch(tmp_path):
    oem = pytest.importorskip("oem")
    path = tmp_path / "out.oem"
    assert main(["propagate", "--start", "2024-03-01T00:00:00", "--days", "0.05", "--every", "0", "--format", "oem",
                 "--frame", "itrf", "--time-system", "tdb", "--output", str(path)]) == 0
    text = path.read_text()
    assert "REF_FRAME = ITRF\n" in text and "TIME_SYSTEM = TDB\n" in text
    assert "COMMENT Earth orientation: IERS finals2000A.all" in text
    (segment,) = oem.OrbitEphemerisMessage.open(path).segments
    expected = propagate(ISS, Epoch("2024-03-01T00:00:00", "TDB"), duration=0.05 * 86400.0)  # --start in TDB
    read = Epoch([state.epoch for state in segment.states])
    assert read.scale == "TDB" and len(read) == len(expected)
    elapsed = read.seconds_since(expected.epoch)
    assert np.abs(elapsed - expected.t).max() < 1e-6  # the integrator's points, to the microsecond
    written = np.array([np.concatenate([state.position, state.velocity]) for state in segment.states]) * 1000.0
    assert np.abs(written - expected.in_frame("ITRF", elapsed).y).max() < 1e-6  # m and m/s


@pytest.mark.parametrize("time_system, start", [("UTC", "2000-01-01T11:58:55.816000"),
                                                ("tt", "2000-01-01T12:00:00.000000"),
                                                ("TAI", "2000-01-01T11:59:27.816000")])
def test_the_default_start_is_j2000_in_whatever_scale_is_written(tmp_path, time_system, start):
    path = tmp_path / "out.oem"
    assert main(["propagate", "--days", "0.01", "--format", "oem", "--time-system", time_system,
                 "--output", str(path)]) == 0
    assert f"START_TIME = {start}\n" in path.read_text()


def test_days_are_exact_seconds_and_a_leap_second_is_written(tmp_path):
    path = tmp_path / "out.csv"
    assert main(["propagate", "--days", "0.01", "--every", "100", "--output", str(path)]) == 0
    rows, _ = csv_of(path)
    assert rows[-1, 0] == 864.0  # not 863.9999806880951
    assert main(["propagate", "--start", "2016-12-31T23:59:58", "--end", "2017-01-01T00:00:01", "--every", "1",
                 "--output", str(path)]) == 0
    rows, utc = csv_of(path)
    assert rows[:, 0].tolist() == pytest.approx([0.0, 1.0, 2.0, 3.0, 4.0], abs=1e-9)
    assert [text[11:19] for text in utc] == ["23:59:58", "23:59:59", "23:59:60", "00:00:00", "00:00:01"]
    assert main(["propagate", "--start", "1e16", "--time-system", "TT", "--output", str(path)]) == 2


def test_json_and_a_batch_carry_the_frame_and_utc(tmp_path):
    path = tmp_path / "out.json"
    common = ["--start", "2460370.5", "--days", "0.01", "--every", "300", "--frame", "EME2000"]
    assert main(["propagate", *common, "--format", "json", "--output", str(path)]) == 0
    document = json.loads(path.read_text())
    assert (document["frame"], document["time_system"]) == ("EME2000", "UTC")
    assert document["utc"][0] == "2024-03-01T00:00:00.000000000" and document["options"]["span"] == 864.0
    expected = propagate(ISS, Epoch(2460370.5, "UTC"), duration=864.0)
    assert np.array(document["y"]).tobytes() == expected.in_frame("EME2000", document["t"]).y.tobytes()
    states = tmp_path / "states.csv"
    states.write_text("ISS," + ",".join(map(repr, ISS.tolist())) + "\n")
    assert main(["propagate-many", str(states), *common, "--output-dir", str(tmp_path / "many")]) == 0
    assert main(["propagate", *common, "--output", str(tmp_path / "one.csv")]) == 0
    assert (tmp_path / "many" / "ISS.csv").read_text() == (tmp_path / "one.csv").read_text()
