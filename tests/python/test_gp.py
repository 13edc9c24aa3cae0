"""GP element sets: reading TLE and OMM, SGP4 as a method, TEME and RTN, states from and fits to GP data."""

import json
import os
import pickle
import warnings

import numpy as np
import pytest
from sgp4.api import Satrec
from sgp4.exporter import export_omm
from sgp4.io import fix_checksum

import morvantic
from morvantic import events, gp
from morvantic.cli import main
from morvantic.frames import convert

ISS = """ISS (ZARYA)
1 25544U 98067A   24001.50000000  .00016717  00000-0  30270-3 0  9999
2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815645432129
"""
LINE1, LINE2 = ISS.splitlines()[1:]
# A geostationary object, Alpha-5 numbered (A0001 = 100001).
GEO = fix_checksum("1 A0001U 90001A   90180.25000000 -.00000100  00000-0  00000+0 0  999") + "\n" + fix_checksum(
    "2 A0001   0.0500  80.0000 0002000 100.0000 200.0000  1.00270000 1000")
VERIFICATION = os.path.join(os.path.dirname(__import__("sgp4").__file__), "SGP4-VER.TLE")


def omm_fields():
    return {k: str(v) for k, v in export_omm(Satrec.twoline2rv(LINE1, LINE2), "ISS (ZARYA)").items()}


def omm_text(kind, fields):
    if kind == "kvn":
        return "CCSDS_OMM_VERS = 2.0\nCREATION_DATE = 2024-01-01T00:00:00\nORIGINATOR = TEST\n" + "".join(
            f"{k} = {v}\n" for k, v in fields.items())
    if kind == "json":
        return json.dumps([fields], indent=1)
    if kind == "csv":
        return ",".join(fields) + "\n" + ",".join(fields.values()) + "\n"
    meta = [k for k in ("OBJECT_NAME", "OBJECT_ID", "CENTER_NAME", "REF_FRAME", "TIME_SYSTEM", "MEAN_ELEMENT_THEORY")]
    mean = ["EPOCH", "MEAN_MOTION", "ECCENTRICITY", "INCLINATION", "RA_OF_ASC_NODE", "ARG_OF_PERICENTER",
            "MEAN_ANOMALY"]
    tags = lambda keys: "".join(f"<{k}>{fields[k]}</{k}>" for k in keys if k in fields)  # noqa: E731
    rest = [k for k in fields if k not in meta and k not in mean]
    return (f"<?xml version='1.0'?><ndm><omm><body><segment><metadata>{tags(meta)}</metadata><data><meanElements>"
            f"{tags(mean)}</meanElements><tleParameters>{tags(rest)}</tleParameters></data></segment></body></omm>"
            f"</ndm>")


# --- reading ------------------------------------------------------------------------------------

def test_a_three_line_tle_gives_its_ids_epoch_and_elements():
    (entry,) = gp.read(ISS)
    assert (entry.catalog_number, entry.name, entry.international_designator) == (25544, "ISS (ZARYA)", "98067A")
    assert entry.cospar_id == "1998-067A"
    assert entry.epoch.scale == "UTC" and entry.epoch.iso(3) == "2024-01-01T12:00:00.000"
    assert entry.inclination == pytest.approx(51.6416, abs=1e-12) and entry.bstar == pytest.approx(3.027e-4)
    assert entry.mean_motion == pytest.approx(15.49815645, abs=1e-10)
    assert pickle.loads(pickle.dumps(entry)).satrec().no_kozai == entry.satrec().no_kozai


def test_alpha5_numbers_and_two_line_sets_read(tmp_path):
    path = tmp_path / "geo.tle"
    path.write_text(GEO + "\n" + "\n".join(ISS.splitlines()[1:]) + "\n")
    catalogue = gp.read(str(path))
    assert catalogue.ids == [100001, 25544] and catalogue.names == [None, None]
    assert catalogue[0].satnum == "A0001" and catalogue.elements.shape == (2, 6)


@pytest.mark.parametrize("kind", ["kvn", "json", "csv", "xml"])
def test_an_omm_gives_the_tles_states(kind):
    (entry,) = gp.read(omm_text(kind, omm_fields()), format=kind)
    (tle,) = gp.read(ISS)
    assert entry.catalog_number == 25544 and entry.name == "ISS (ZARYA)"
    start = tle.epoch
    a = morvantic.propagate(entry, start, duration=3600.0, method="sgp4")
    b = morvantic.propagate(tle, start, duration=3600.0, method="sgp4")
    assert np.abs(a.y - b.y).max() < 1e-3  # the OMM's decimal mean motion is the TLE's to 1e-15


@pytest.mark.parametrize("change, message", [
    (lambda l1, l2: (l1[:68] + str((int(l1[68]) + 1) % 10), l2), "<text>:2: TLE line 1 gives the checksum"),
    (lambda l1, l2: (l1, l2[:68] + str((int(l2[68]) + 3) % 10)), "<text>:3: TLE line 2 gives the checksum"),
    (lambda l1, l2: (fix_checksum(l1[:23] + "x" + l1[24:]), l2), "<text>:2: not a valid TLE"),
    (lambda l1, l2: (fix_checksum(l1[:20] + "400.50000000" + l1[32:]), l2), "day of year 400.5"),
    (lambda l1, l2: (l1[:60], l2), "<text>:2: TLE line 1 has 60 characters"),
    (lambda l1, l2: (l1, fix_checksum("2 25545" + l2[7:])), "not a valid TLE"),
    (lambda l1, l2: (l1, fix_checksum(l2[:52] + " 0.00000000" + l2[63:68])), "not a valid TLE"),
    (lambda l1, l2: (l1, fix_checksum(l2[:52] + "-5.49815645" + l2[63:68])), "not a valid TLE|mean motion"),
])
def test_a_bad_record_names_its_line_and_reads_nothing(change, message):
    l1, l2 = change(LINE1, LINE2)
    text = ISS + f"BAD\n{l1}\n{l2}\n"
    with pytest.raises(gp.GPFormatError, match=message.replace("<text>:2", "<text>:5").replace(
            "<text>:3", "<text>:6")) as caught:
        gp.read(text)
    assert caught.value.line in (4, 5, 6)
    skipping = gp.read(text, on_error="skip")
    assert len(skipping) == 1 and len(skipping.skipped) == 1 and skipping.skipped[0].line in (4, 5, 6)


def test_a_wrong_checksum_reads_with_a_warning_when_not_strict():
    bad = LINE1[:68] + str((int(LINE1[68]) + 1) % 10)
    with pytest.warns(gp.ChecksumWarning, match="line 1 gives the checksum"):
        (entry,) = gp.read(f"{bad}\n{LINE2}\n", strict=False)
    assert entry.catalog_number == 25544


@pytest.mark.parametrize("edit, message", [
    (lambda f: f.pop("MEAN_MOTION"), "lacks the mandatory key MEAN_MOTION"),
    (lambda f: f.update(MEAN_ELEMENT_THEORY="DSST"), "MEAN_ELEMENT_THEORY 'DSST'"),
    (lambda f: f.update(EPOCH="2024-13-01T00:00:00"), "EPOCH"),
    (lambda f: f.update(ECCENTRICITY="abc"), "ECCENTRICITY = 'abc' is not a number"),
    (lambda f: f.update(EPHEMERIS_TYPE="1.5"), "EPHEMERIS_TYPE = '1.5' is not a whole number"),
    (lambda f: f.update(CLASSIFICATION_TYPE="99"), "CLASSIFICATION_TYPE = '99' is not one letter"),
    (lambda f: f.update(MEAN_MOTION="0"), "MEAN_MOTION = '0' is not a positive"),
    (lambda f: f.update(BSTAR="inf"), "BSTAR = 'inf' is not finite"),
])
def test_a_bad_omm_names_the_key(edit, message):
    fields = omm_fields()
    edit(fields)
    with pytest.raises(gp.GPFormatError, match=message):
        gp.read(omm_text("kvn", fields), format="kvn")


def test_elements_sgp4_cannot_start_from_are_refused():
    line2 = fix_checksum(LINE2[:26] + "9999999" + LINE2[33:52] + " 0.50000000" + LINE2[63:])
    with pytest.raises(gp.GPFormatError):
        gp.read(f"{LINE1}\n{line2}\n")


# --- SGP4 as a method ----------------------------------------------------------------------------

def test_sgp4_states_are_the_packages_own_output_in_gcrf():
    catalogue = gp.read(VERIFICATION, on_error="skip")
    assert len(catalogue) >= 25
    checked = 0
    for entry in catalogue:
        try:
            trajectory = morvantic.propagate(entry, entry.epoch, duration=7200.0, method="sgp4", every=600.0)
        except morvantic.PropagationError:
            continue  # the verification file's cases that fail within two hours
        utc = trajectory.epochs.utc
        error, r, v = entry.satrec().sgp4_array(np.ravel(utc.jd1), np.ravel(utc.jd2))
        assert not error.any()
        expected = convert(np.hstack((r, v)) * 1000.0, trajectory.epochs, "GCRF", source="TEME").y
        assert np.abs(trajectory.y - expected).max() <= 1e-9
        assert np.abs(trajectory.in_frame("TEME").position - r * 1000.0).max() < 1e-6
        checked += 1
    assert checked >= 25


@pytest.mark.parametrize("text, date", [(ISS, "1990-06-01T00:00:00"), (ISS, "2024-03-01T06:00:00"),
                                        (GEO, "1990-06-29T06:00:00"), (GEO, "2024-03-01T06:00:00")])
def test_teme_to_gcrf_agrees_with_astropy_within_a_centimetre(text, date):
    astropy = pytest.importorskip("astropy.coordinates")
    from astropy import units as u
    from astropy.time import Time

    rng = np.random.default_rng(7)
    radius = 6.8e6 if text is ISS else 4.2164e7
    directions = rng.normal(size=(20, 3))
    r = directions / np.linalg.norm(directions, axis=1)[:, None] * radius
    v = np.cross([0.0, 0.0, 1.0], r) / radius * (7600.0 if text is ISS else 3075.0)
    epochs = morvantic.Epoch(date, "UTC") + np.linspace(0.0, 86400.0, 20)
    ours = convert(np.hstack((r, v)), epochs, "GCRF", source="TEME", earth_orientation="iers")
    time = Time(np.ravel(epochs.jd1), np.ravel(epochs.jd2), format="jd", scale="utc")
    teme = astropy.TEME(astropy.CartesianRepresentation(r.T * u.m, differentials=astropy.CartesianDifferential(
        v.T * u.m / u.s)), obstime=time)
    theirs = teme.transform_to(astropy.GCRS(obstime=time))
    assert np.abs(theirs.cartesian.xyz.to_value(u.m).T - ours.position).max() < 0.01
    assert np.abs(theirs.velocity.d_xyz.to_value(u.m / u.s).T - ours.velocity).max() < 1e-5
    back = convert(ours.y, epochs, "TEME", earth_orientation="iers")
    assert np.abs(back.y - np.hstack((r, v))).max() < 1e-15 * radius * 8


def test_a_trajectory_of_sgp4_is_a_trajectory():
    (entry,) = gp.read(ISS)
    trajectory = morvantic.propagate(entry, "2024-01-01T12:00:00", "2024-01-02T12:00:00", method="sgp4",
                                     every=60.0, events=[events.Node(), events.Apsis(kind="periapsis")])
    assert len(trajectory) == 1441 and trajectory.method == "sgp4" and trajectory.t[-1] == 86400.0
    # The CIP is interpolated along a day's samples: 1e-14 rad from one epoch's series.
    assert np.abs(trajectory.y[0] - gp.state(entry)).max() < 1e-6
    nodes = trajectory.events.named("ascending_node", "descending_node")
    assert 30 <= len(nodes) <= 32 and np.abs(nodes.state[:, 2]).max() < 1e-3
    assert len(trajectory.events.named("periapsis")) in (15, 16)
    copy = pickle.loads(pickle.dumps(trajectory))
    assert copy.y.tobytes() == trajectory.y.tobytes() and len(copy.events) == len(trajectory.events)
    final = morvantic.propagate(entry, entry.epoch, duration=86400.0, method="sgp4", output="final")
    assert len(final) == 2 and np.abs(final.y[-1] - trajectory.y[-1]).max() < 1e-6
    stopped = morvantic.propagate(entry, entry.epoch, duration=86400.0, method="sgp4",
                                  events=[events.Node("ascending", terminal=True)])
    assert stopped.stopped_by == "ascending_node" and abs(stopped.y[-1, 2]) < 1e-3


# A low object of large B*, whose mean eccentricity SGP4's drag drives out of range within hours.
DECAYING = (fix_checksum("1 99001U 24001A   24001.50000000  .01000000  00000-0  50000-1 0  999") + "\n"
            + fix_checksum("2 99001  51.6000 247.4627 0006703 130.5360 325.0288 16.20000000 1000") + "\n")


def test_eclipses_and_passes_of_sgp4_agree_with_the_engine_on_the_same_orbit():
    # The engine's events of a taylor run and the samples' events of SGP4 on the same minutes: the
    # two orbits part by kilometres within the day, so the times agree to about a second at first.
    (entry,) = gp.read(ISS)
    station = morvantic.GroundStation(52.22, 4.42, 30.0)
    chosen = [events.Eclipse(), events.StationPass(station, 5.0)]
    sgp4 = morvantic.propagate(entry, entry.epoch, duration=6 * 3600.0, method="sgp4", every=30.0, events=chosen)
    taylor = morvantic.propagate(entry, entry.epoch, duration=6 * 3600.0, method="taylor", events=chosen)
    for name in ("umbra_entry", "umbra_exit", "penumbra_entry", "penumbra_exit"):
        a, b = sgp4.events.named(name).t, taylor.events.named(name).t
        assert len(a) == len(b) >= 3 and np.abs(a - b).max() < 5.0, name
    assert len(sgp4.events.named("rise")) == len(taylor.events.named("rise"))


def test_sgp4_errors_are_the_satellites_propagation_error():
    catalogue = gp.read(DECAYING + ISS)
    with pytest.raises(morvantic.PropagationError, match="SGP4 error 1: mean eccentricity") as caught:
        morvantic.propagate(catalogue[0], catalogue[0].epoch, duration=86400.0, method="sgp4", every=3600.0)
    assert caught.value.epoch == pytest.approx(catalogue[0].epoch.jd + 5 / 24)  # the last sample reached
    results = morvantic.propagate_many(catalogue, "2024-01-01T12:00:00", duration=86400.0, method="sgp4",
                                       on_error="skip")
    assert isinstance(results[0], morvantic.PropagationError) and results[0].index == 0
    assert isinstance(results[1], morvantic.Trajectory)
    with pytest.raises(morvantic.PropagationError, match=r"states\[0\]"):
        morvantic.propagate_many(catalogue, "2024-01-01T12:00:00", duration=86400.0, method="sgp4")


def test_sgp4_refuses_a_state_and_a_tolerance():
    with pytest.raises(TypeError, match="GP element sets"):
        morvantic.propagate([7e6, 0, 0, 0, 7.5e3, 0], 0.0, 0.1, method="sgp4")
    with pytest.raises(ValueError, match="no tol"):
        morvantic.propagate(gp.read(ISS)[0], "2024-01-01", duration=60.0, method="sgp4", tol=1e-9)


def test_a_catalogue_on_processes_is_the_catalogue_on_one(monkeypatch):
    from morvantic.gp import propagation

    entries = list(gp.read(ISS + GEO)) * 300
    one = morvantic.propagate_many(entries, "2024-01-01T12:00:00", duration=3600.0, method="sgp4", workers=1)
    many = morvantic.propagate_many(entries, "2024-01-01T12:00:00", duration=3600.0, method="sgp4", workers=2)
    assert all(a.y.tobytes() == b.y.tobytes() for a, b in zip(one, many))
    assert many[0].t is many[1].t  # one time axis for the catalogue


# --- numerical propagation from GP data, and back -----------------------------------------------------

def test_a_numerical_method_starts_from_the_sgp4_state():
    (entry,) = gp.read(ISS)
    taylor = morvantic.propagate(entry, entry.epoch, duration=86400.0, method="taylor", every=60.0)
    assert taylor.y[0].tobytes() == gp.state(entry).tobytes()
    sgp4 = morvantic.propagate(entry, entry.epoch, duration=86400.0, method="sgp4", every=60.0)
    rtn = taylor.in_frame("RTN", reference=sgp4)
    assert np.abs(rtn.position[0]).max() < 1e-6
    # Drag and the higher zonal terms SGP4 has, which the J2 model lacks, show along the track.
    along = np.abs(rtn.position[:, 1]).max()
    assert 100.0 < along < 2e4 and along > np.abs(rtn.position[:, 0]).max()
    many = morvantic.propagate_many(gp.read(ISS + GEO), "2024-01-01T12:00:00", duration=600.0, method="rk1012")
    assert len(many) == 2 and many[0].method == "rk1012"


def test_rtn_axes_of_a_known_offset():
    state = morvantic.state_from_elements(7.0e6, 0.0, 30.0, 10.0, 0.0, 40.0, degrees=True)
    reference = morvantic.propagate(state, 0.0, 0.01, method="taylor", every=60.0)
    radial = state.copy()
    radial[:3] *= 1.0 + 100.0 / 7.0e6
    raised = morvantic.propagate(radial, 0.0, 0.01, method="taylor", every=60.0)
    rtn = raised.in_frame("RTN", [0.0], reference=reference)
    assert rtn.position[0] == pytest.approx([100.0, 0.0, 0.0], abs=1e-6)
    assert np.abs(reference.in_frame("RTN", reference=reference).y).max() < 1e-6
    with pytest.raises(ValueError, match="reference"):
        reference.in_frame("RTN")


def test_a_fitted_tle_reproduces_a_taylor_day():
    (entry,) = gp.read(ISS)
    state = morvantic.state_from_elements(6878137.0, 0.001, 51.6, 30.0, 40.0, 50.0, degrees=True)
    day = morvantic.propagate(state, entry.epoch, duration=86400.0, method="taylor", every=60.0)
    fitted = gp.fit(day, catalog_number=12345, name="FITTED")
    assert fitted.converged and fitted.iterations < 10
    assert fitted.rms < 2000.0  # SGP4's theory against J2 alone
    assert fitted.entry.catalog_number == 12345 and fitted.entry.name == "FITTED"
    again = gp.read("\n".join(fitted.entry.tle_lines()) + "\n")[0]
    assert again.mean_motion == fitted.entry.mean_motion


# --- the command line -------------------------------------------------------------------------------

def test_the_command_line_propagates_a_catalogue(tmp_path):
    catalogue = tmp_path / "catalogue.tle"
    catalogue.write_text(ISS + GEO + "\n")
    out = tmp_path / "out"
    assert main(["propagate-many", str(catalogue), "--method", "sgp4", "--every", "600", "--days", "0.5",
                 "--frame", "TEME", "--format", "json", "--output-dir", str(out)]) == 0
    written = json.loads((out / "25544.json").read_text())
    assert written["frame"] == "TEME" and written["options"]["tle"] == [LINE1, LINE2]
    assert sorted(os.listdir(out)) == ["100001.json", "25544.json"]
    assert main(["propagate-many", str(catalogue), "--method", "sgp4", "--days", "0.01", "--format", "oem",
                 "--frame", "TEME", "--output-dir", str(tmp_path / "oem")]) == 0
    oem = (tmp_path / "oem" / "25544.oem").read_text()
    assert "OBJECT_NAME = ISS (ZARYA)" in oem and "OBJECT_ID = 1998-067A" in oem and "REF_FRAME = TEME" in oem
    assert main(["propagate-many", str(catalogue), "--method", "rk1012", "--days", "0.1", "--output-dir",
                 str(tmp_path / "numerical")]) == 0
    fleet = tmp_path / "fleet.csv"
    fleet.write_text("id,x,y,z,vx,vy,vz\na,7e6,0,0,0,7.5e3,0\n")
    assert main(["propagate-many", str(fleet), "--method", "sgp4", "--output-dir", str(out)]) == 2
    assert main(["propagate", "--method", "sgp4"]) == 2
    bad = tmp_path / "bad.tle"
    bad.write_text(ISS.replace("9999\n", "9990\n"))
    assert main(["propagate-many", str(bad), "--method", "sgp4", "--output-dir", str(out)]) == 2


def test_a_worker_that_died_costs_a_new_pool_not_the_catalogue():
    import signal

    from morvantic.gp import propagation

    entries = list(gp.read(ISS + GEO)) * 300
    expected = morvantic.propagate_many(entries, "2024-01-01T12:00:00", duration=3600.0, method="sgp4", workers=1)
    morvantic.propagate_many(entries, "2024-01-01T12:00:00", duration=60.0, method="sgp4", workers=2)
    pool = propagation._POOL[0][1]
    os.kill(next(iter(pool._processes)), signal.SIGKILL)
    again = morvantic.propagate_many(entries, "2024-01-01T12:00:00", duration=3600.0, method="sgp4", workers=2)
    assert all(a.y.tobytes() == b.y.tobytes() for a, b in zip(expected, again))
    assert propagation._POOL[0][1] is not pool


def test_a_catalogues_arrays_and_an_epoch_before_utc():
    catalogue = gp.read(ISS + GEO)
    assert catalogue.epochs.shape == (2,) and catalogue.epochs[1].iso(0) == "1990-06-29T06:00:00"
    old = fix_checksum("1 00005U 58002B   58179.78495062  .00000023  00000-0  28098-4 0  475") + "\n" + fix_checksum(
        "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157 1366")
    with pytest.raises(gp.GPFormatError, match="<text>:1: the epoch cannot be placed"):
        gp.read(old + "\n")


def test_mangled_records_are_record_errors_and_never_another_exception():
    import random

    rng = random.Random(5)
    for _ in range(600):
        lines = (ISS + GEO).splitlines()
        for _ in range(rng.randrange(1, 4)):
            k = rng.randrange(len(lines))
            line, at = list(lines[k]), rng.randrange(len(lines[k]) + 1)
            operation = rng.randrange(3)
            if operation == 0 and at < len(line):
                line[at] = rng.choice("0123456789 .-+ABZxe")
            elif operation == 1:
                line.insert(at, rng.choice("0123456789 .-+e"))
            elif at < len(line):
                del line[at]
            lines[k] = "".join(line)
            if k and len(lines[k]) >= 68 and rng.random() < 0.8:
                lines[k] = fix_checksum(lines[k])
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for entry in gp.read("\n".join(lines) + "\n", strict=rng.random() < 0.5):
                    gp.state(entry)
        except (gp.GPFormatError, morvantic.PropagationError):
            pass
    for _ in range(200):
        fields = omm_fields()
        fields[rng.choice(list(fields))] = rng.choice(["", "x", "1e400", "nan", "-1", "1.5", "0", "inf", "2024-02-30"])
        kind = rng.choice(["kvn", "json", "csv", "xml"])
        try:
            for entry in gp.read(omm_text(kind, fields), format=kind):
                gp.state(entry)
        except (gp.GPFormatError, morvantic.PropagationError):
            pass


def test_a_catalogue_beyond_the_memory_is_refused_before_any_work(monkeypatch):
    from morvantic.gp import propagation

    monkeypatch.setattr(propagation, "available_bytes", lambda: 1e6)
    with pytest.raises(MemoryError, match="propagate the catalogue in parts"):
        morvantic.propagate_many(list(gp.read(ISS + GEO)) * 10, "2024-01-01T12:00:00", duration=86400.0,
                                 method="sgp4")
