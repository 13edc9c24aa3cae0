"""Epochs: what they are made from, scale conversions against pyerfa and astropy, leap seconds,
exact spans through propagate, the trajectory's epochs, and the errors that name the argument."""

import copy
import datetime
import pickle

import erfa
import numpy as np
import pytest

from morvantic import Epoch, SCALES, propagate, propagate_many

LEO = [6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0]
NEW_YEAR = Epoch("2024-01-01T00:00:00")


def same_instant(a, b, seconds=1e-9):
    return abs(float(a - b)) <= seconds


@pytest.mark.parametrize("value, scale", [
    ("2024-01-01T00:00:00", None),
    ("2024-01-01", None),
    ("2024-01-01T00:00Z", None),
    ("2024-01-01 01:30:00.000+01:30", None),
    ("2023-12-31T19:00:00-05:00", "utc"),
    (datetime.datetime(2024, 1, 1), None),
    (datetime.datetime(2024, 1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))), None),
    (datetime.date(2024, 1, 1), None),
    (np.datetime64("2024-01-01T00:00:00.000000000"), None),
    ((2460310.0, 0.5), "UTC"),
    (2460310.5, "UTC"),
    (2460310.5 + 69.184 / 86400.0, None),  # a number is a TT Julian date
    ("2024-01-01T00:00:37", "TAI"),
    (NEW_YEAR, None),
])
def test_every_spelling_of_one_instant(value, scale):
    epoch = Epoch(value, scale)
    assert same_instant(epoch, NEW_YEAR, 2e-5 if isinstance(value, float) and scale is None else 1e-9)
    assert epoch.shape == () and epoch.scale in SCALES


def test_an_astropy_time_keeps_its_scale_and_its_two_parts():
    time = pytest.importorskip("astropy.time")
    given = time.Time("2016-12-31T23:59:60.25", scale="utc", precision=9)
    epoch = Epoch(given)
    assert epoch.scale == "UTC" and epoch.iso(9) == "2016-12-31T23:59:60.250000000"
    assert Epoch(given.tdb).scale == "TDB" and same_instant(Epoch(given.tdb), epoch)
    assert epoch.to_astropy().isot == given.isot
    many = Epoch(time.Time(["2024-01-01", "2024-01-02"], scale="tt"))
    assert many.shape == (2,) and float(many[1] - many[0]) == 86400.0


# Julian dates as SOFA's own chain gives them: utctai, taitt, then tttdb with dtdb at the geocentre.
LEAP_AND_OTHER_DATES = [(1972, 6, 30, 23, 59, 60.25), (2000, 1, 1, 11, 58, 55.816), (2016, 12, 31, 23, 59, 60.5),
                        (2024, 2, 29, 12, 34, 56.789), (2050, 7, 1, 0, 0, 0.0)]


@pytest.mark.filterwarnings("ignore::erfa.ErfaWarning")  # SOFA calls 2050 a dubious year for UTC
@pytest.mark.parametrize("fields", LEAP_AND_OTHER_DATES)
def test_scale_conversions_match_pyerfa_and_astropy(fields):
    utc = erfa.dtf2d("UTC", *fields)
    tai = erfa.utctai(*utc)
    tt = erfa.taitt(*tai)
    tdb = erfa.tttdb(*tt, erfa.dtdb(*tt, 0.0, 0.0, 0.0, 0.0))
    epoch = Epoch(f"{fields[0]:04d}-{fields[1]:02d}-{fields[2]:02d}T{fields[3]:02d}:{fields[4]:02d}:{fields[5]:012.9f}")
    for scale, parts in (("UTC", utc), ("TAI", tai), ("TT", tt), ("TDB", tdb)):
        mine = epoch.to(scale)
        assert abs(((mine.jd1 - parts[0]) + (mine.jd2 - parts[1])) * 86400.0) < 1e-9, scale
        assert same_instant(mine.utc, epoch, 1e-9)
    def reading(a, b):  # how far apart two scales' clocks read at one instant
        return ((a.jd1 - b.jd1) + (a.jd2 - b.jd2)) * 86400.0

    assert reading(epoch.tt, epoch.tai) == pytest.approx(32.184, abs=1e-9)
    assert reading(epoch.to("GPS"), epoch.tai) == pytest.approx(-19.0, abs=1e-9)
    time = pytest.importorskip("astropy.time")
    theirs = time.Time(epoch.iso(9), scale="utc", precision=9)
    for scale in ("tai", "tt", "tdb", "tcg", "tcb"):
        assert epoch.to(scale).iso(9) == getattr(theirs, scale).isot, scale


def test_leap_seconds_count_and_are_written():
    assert float(Epoch("2017-01-01T00:00:00") - Epoch("2016-12-31T23:59:59")) == pytest.approx(2.0, abs=1e-9)
    assert float(Epoch("2016-01-01T00:00:00") - Epoch("2015-12-31T23:59:59")) == pytest.approx(1.0, abs=1e-9)
    inside = Epoch("2016-12-31T23:59:60.5")
    assert inside.iso(3) == "2016-12-31T23:59:60.500" and (inside + 0.5).iso(3) == "2017-01-01T00:00:00.000"
    assert (Epoch("2016-12-31T23:59:59.75") + np.array([0.25, 1.25])).iso(2).tolist() == [
        "2016-12-31T23:59:60.00", "2017-01-01T00:00:00.00"]
    # numpy has no leap second: inside one the time stays at the last nanosecond of the day
    assert str(inside.datetime64) == "2016-12-31T23:59:59.999999999"
    assert str(Epoch("2017-01-01T00:00:00.5").datetime64) == "2017-01-01T00:00:00.500000000"


def test_arithmetic_is_exact_to_the_double_of_the_seconds():
    rng = np.random.default_rng(7)
    seconds = rng.uniform(-1.4e9, 1.4e9, 2000)  # UTC from 1979 to 2068
    for start in (Epoch(2451545.0), NEW_YEAR, Epoch("2024-06-30T12:00:00", "TDB")):
        later = start + seconds
        assert np.all(np.abs(later.seconds_since(start) - seconds) <= np.spacing(np.abs(seconds)) + 1e-11)
    assert float((Epoch(2451545.0) + 864.0) - Epoch(2451545.0)) == 864.0
    assert float(Epoch((2451545.0, 0.1)) - Epoch(2451545.0)) == 8640.0  # the one double 2451545.1 cannot do
    assert Epoch(1e15) + 864.0 > Epoch(1e15)  # the one double 1e15 + 0.01 is 1e15 again


def test_comparisons_copies_and_pickles():
    a, b = NEW_YEAR, NEW_YEAR + 1.0
    assert a < b and b > a and a != b and a == Epoch(NEW_YEAR) and not (a > a) and same_instant(a, a.tt, 1e-11)
    assert list(a + np.array([1.0, -1.0]) > a) == [True, False]
    for other in [copy.copy(a), copy.deepcopy(b)] + [pickle.loads(pickle.dumps(a + np.arange(3.0), protocol=p))
                                                     for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
        assert isinstance(other, Epoch) and other.scale == "UTC"
    restored = pickle.loads(pickle.dumps(a + np.arange(3.0)))
    assert restored.shape == (3,) and restored[2] == a + 2.0 and not restored.jd2.flags.writeable
    with pytest.raises(TypeError):
        hash(a)
    assert a and (a + np.arange(2.0)) and not Epoch([])  # truth as of a list, never len() of one instant


@pytest.mark.parametrize("value, scale, exception, words", [
    ("noon", None, ValueError, "must be an ISO 8601 date"),
    ("2024-02-30", None, ValueError, "not a calendar date"),
    ("2024-01-01T24:00:00", None, ValueError, "not a calendar date"),
    ("2023-12-31T23:59:60", None, ValueError, "only a UTC leap second"),
    ("2016-12-31T23:59:60", "TT", ValueError, "only a UTC leap second"),
    ("2024-01-01T00:00:00Z", "TT", ValueError, "has a UTC offset, but its scale is TT"),
    ("1959-12-31T23:59:59", None, ValueError, "UTC is defined from 1960"),
    (2436934.0, "UTC", ValueError, "UTC is defined from 1960"),
    ("2024-01-01", "UT2", ValueError, "scale must be one of UTC, TAI, TT, TDB, GPS, TCG, TCB"),
    ("2024-01-01", 5, TypeError, "scale must be a time scale name"),
    (float("nan"), None, ValueError, "must be a finite Julian date"),
    (b"2024-01-01", None, TypeError, "must be an epoch"),
    (True, None, TypeError, "must be an epoch"),
    (np.datetime64("NaT"), None, ValueError, "NaT"),
    (np.datetime64("2024-01-01T00:00:00", "ps"), None, ValueError, r"a datetime64 in 'ps' cannot hold a calendar"),
    (np.datetime64("2024-01-01T00:00:00", "as"), None, ValueError, r"a datetime64 in 'as' cannot hold a calendar"),
    ("2024-01-01T00:00:00+99:59", None, ValueError, "not a time of day with a UTC offset"),
    ("2024-01-01T00:00:00-24:00", None, ValueError, "not a time of day with a UTC offset"),
    ("\u0662\u0660\u0662\u0664-01-01T00:00:00", None, ValueError, "must be an ISO 8601 date"),  # Arabic-Indic digits
    ("2024-01-01T00:00:00.\uff15", None, ValueError, "must be an ISO 8601 date"),  # a full-width 5
])
def test_bad_epochs_are_refused_naming_what(value, scale, exception, words):
    with pytest.raises(exception, match=words):
        Epoch(value, scale)


def test_pandas_and_astropy_values_are_kept_exactly_or_refused():
    pandas = pytest.importorskip("pandas")
    time = pytest.importorskip("astropy.time")
    stamp = pandas.Timestamp("2024-01-01T00:00:00.000000001")
    assert Epoch(stamp).iso(9) == "2024-01-01T00:00:00.000000001"
    assert Epoch(stamp.tz_localize("Europe/Paris")).iso(9) == "2023-12-31T23:00:00.000000001"
    assert Epoch(stamp) == Epoch(np.datetime64("2024-01-01T00:00:00.000000001"))
    with pytest.raises(ValueError, match="must not be NaT"):
        Epoch(pandas.NaT)
    masked = time.Time(np.ma.masked_array([2460000.5, 2460001.5], mask=[False, True]), format="jd", scale="utc")
    with pytest.raises(ValueError, match="an astropy Time with masked entries"):
        Epoch(masked)
    assert Epoch(masked[:1]).iso(0) == ["2023-02-25T00:00:00"]
    with pytest.raises(ValueError, match="'local' scale is tied to no time scale"):
        Epoch(time.Time(2460000.5, format="jd", scale="local"))


def test_a_result_beyond_exact_whole_days_is_refused():
    with pytest.raises(ValueError, match="cannot be represented"):
        Epoch(1e16) + 86400.0
    with pytest.raises(ValueError, match="numpy.datetime64"):
        Epoch("2300-01-01").datetime64
    assert Epoch(1e300).jd == 1e300  # any finite day count is an epoch in TT


# --- through propagate ---------------------------------------------------------------------------

def test_every_spelling_of_the_start_gives_the_same_trajectory():
    reference = propagate(LEO, NEW_YEAR, duration=3600.0)
    time = pytest.importorskip("astropy.time")
    for start in ("2024-01-01T00:00:00", datetime.datetime(2024, 1, 1), np.datetime64("2024-01-01"),
                  time.Time("2024-01-01", scale="utc"), Epoch((2460310.0, 0.5), "UTC")):
        trajectory = propagate(LEO, start, duration=3600.0)
        assert trajectory.y.tobytes() == reference.y.tobytes() and trajectory.t.tobytes() == reference.t.tobytes()
        assert trajectory.epoch == NEW_YEAR and trajectory.epoch.scale == "UTC"
    # Between two UTC epochs the span is good to a rounding of a day fraction, some 1e-11 s
    as_end = propagate(LEO, "2024-01-01T00:00:00", "2024-01-01T01:00:00")
    assert as_end.t[-1] == pytest.approx(3600.0, abs=1e-10)
    np.testing.assert_allclose(as_end.y[-1], reference.y[-1], rtol=0, atol=1e-6)


def test_spans_are_exact_seconds_and_a_leap_second_counts():
    assert propagate(LEO, 2451545.0, duration=864.0).t[-1] == 864.0  # what 2451545.01 cannot give
    assert propagate(LEO, 2451545.0, (2451545.0, 0.1)).t[-1] == 8640.0
    assert propagate(LEO, 1e15, duration=864.0).t[-1] == 864.0  # no longer a span that vanishes
    across = propagate(LEO, "2016-12-31T23:00:00", "2017-01-01T01:00:00", every=600.0)
    assert across.t[-1] == pytest.approx(7201.0, abs=1e-9)
    assert across.epochs[-1].iso(3) == "2017-01-01T01:00:00.000"
    assert across.epochs.iso(0)[6] == "2016-12-31T23:59:60"  # 3600 s on: the leap second itself
    # jd counts UTC days as erfa does, each point's own
    np.testing.assert_array_equal(across.jd, across.epochs.jd)
    assert str(across.utc[-1]) == "2017-01-01T01:00:00.000000000"


def test_a_trajectory_carries_its_epochs_through_a_batch_and_a_pickle():
    batch = propagate_many([LEO, LEO], "2024-03-01T12:00:00", duration=600.0, every=300.0)
    for trajectory in batch:
        assert trajectory.epoch.iso(0) == "2024-03-01T12:00:00" and len(trajectory.epochs) == 3
        copied = pickle.loads(pickle.dumps(trajectory))
        assert copied.epoch == trajectory.epoch and repr(copied) == repr(trajectory)
        assert "epochs 2024-03-01T12:00:00.000 to 2024-03-01T12:10:00.000 UTC" in repr(copied)
    assert [str(u) for u in batch[0].utc] == ["2024-03-01T12:00:00.000000000", "2024-03-01T12:05:00.000000000",
                                              "2024-03-01T12:10:00.000000000"]


def test_plain_julian_dates_keep_their_trajectories():
    trajectory = propagate(LEO, 2460000.5, 2460001.5)
    assert trajectory.t[-1] == 86400.0 and trajectory.jd[0] == 2460000.5 and trajectory.jd[-1] == 2460001.5
    assert trajectory.epoch == Epoch(2460000.5) and trajectory.epoch.scale == "TT"
    assert repr(trajectory).endswith("epochs 2460000.5 to 2460001.5 days)")
    same = propagate(LEO, Epoch(2460000.5), Epoch(2460001.5))
    assert same.y.tobytes() == trajectory.y.tobytes() and same.jd.tobytes() == trajectory.jd.tobytes()
    day_count = propagate(LEO, 0.0, 0.01)  # day counts that are no dates stay numbers
    assert day_count.t[-1] == 864.0 and day_count.epoch.jd == 0.0
    with pytest.raises(ValueError, match="UTC is defined from 1960"):
        day_count.utc


@pytest.mark.parametrize("start, end, duration, exception, words", [
    (0.0, 1.0, 60.0, ValueError, "give end or duration, not both"),
    (0.0, None, None, TypeError, "end must be an epoch, or give duration="),
    (0.0, None, float("nan"), ValueError, "duration must be a finite number"),
    (0.0, None, "60", TypeError, "duration must be a real number"),
    ("2024-13-01", 1.0, None, ValueError, "start: not a calendar date"),
    (0.0, "tomorrow", None, ValueError, "end must be an ISO 8601 date"),
    ("1950-01-01", None, 60.0, ValueError, "start: UTC is defined from 1960"),
    ([0.0, 1.0], 2.0, None, TypeError, "start must be one epoch"),
    (np.array(["2024-01-01", "2024-01-02"], dtype="M8[D]"), None, 60.0, TypeError, "start must be one epoch"),
    (1e16, None, 86400.0, ValueError, "duration: the epoch that many seconds later cannot be represented"),
])
def test_bad_epochs_of_a_propagation_name_the_argument(start, end, duration, exception, words):
    with pytest.raises(exception, match=words):
        propagate(LEO, start, end, duration=duration)


def _leap_seconds(start, end):
    """The leap seconds between the UTC dates of two ISO strings."""
    day = lambda text: [int(v) for v in text[:10].split("-")]  # noqa: E731
    return float(erfa.dat(*day(end), 0.0) - erfa.dat(*day(start), 0.0))


@pytest.mark.parametrize("start, end, seconds", [
    ("2024-01-01T00:00:00", "2024-01-01T00:14:24", 864.0),
    ("2016-12-31T23:59:00", "2017-01-01T00:01:00", 121.0),  # a leap second within
    ("2016-12-31T23:59:60", "2017-01-01T00:00:00", 1.0),
    ("2024-02-28T12:00:00.5", "2024-03-01T12:00:00", 2 * 86400.0 - 0.5),
    ("1999-12-31T23:59:59.25", "2030-06-01T06:30:00.75", 959841001.5 + 5.0),  # the calendar's, 5 leap seconds
])
def test_round_spans_between_calendar_epochs_are_exact(start, end, seconds):
    later, earlier = Epoch(end), Epoch(start)
    assert later - earlier == seconds and later.seconds_since(earlier) == seconds
    assert earlier + seconds == later and (earlier + seconds).iso(9) == later.iso(9)
    assert (later - seconds).iso(9) == earlier.iso(9)
    if "T23:59:60" not in start:  # in a uniform scale every calendar day is 86400 s
        assert Epoch(end, "TT") - Epoch(start, "TT") == seconds - _leap_seconds(start, end)
    if seconds < 1e6:
        run = propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], start, end, every=60.0)
        assert run.t[-1] == seconds
        assert run.elapsed([start, end]).tolist() == [0.0, seconds]
