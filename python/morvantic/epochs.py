"""Exact instants in named time scales: ``Epoch``.

An epoch is a two-part Julian date in one of ``SCALES``: ``jd1`` whole days and ``jd2`` the
fraction, within half a day of it, which keeps about 5 ps at any date. An epoch read from a
calendar (ISO 8601, datetime, datetime64) also keeps its day and seconds of day, and so do the
epochs shifted from it by seconds: differences and shifts between them are formed in seconds,
so that round spans are exact (a fraction of a day in one double cannot hold 864 s exactly);
in UTC from 1972 on, where TAI - UTC is whole seconds. Every calendar and
scale computation is pyerfa's (the IAU's SOFA routines, those astropy builds on): UTC with
erfa's table of leap seconds, TT = TAI + 32.184 s, GPS = TAI - 19 s, TDB from TT through
erfa's series at the geocentre, TCG and TCB from TT and TDB by their defining rates.

What an epoch is made from, and in which scale when none is named:

- a number: a Julian date in TT, the dynamical time a propagation runs in (J2000.0 is
  JD 2451545.0 TT), and any other day count alike;
- a tuple ``(jd1, jd2)``: a Julian date in two parts, in TT;
- an ISO 8601 string ``YYYY-MM-DD[THH:MM[:SS[.fff...]]]``, in UTC, where a trailing ``Z`` or
  ``+HH:MM`` offset may say so, and ``23:59:60`` names a leap second;
- a ``datetime.datetime`` (naive means UTC) or ``datetime.date``, a ``numpy.datetime64`` or an
  array of them: UTC by definition;
- an astropy ``Time``, in its own scale (astropy is never imported here).

With ``scale=`` a number, pair or string is read in that scale; a value that carries its own
scale is converted to it. Lists and arrays give an array of epochs.

>>> j2000 = Epoch(2451545.0)
>>> j2000.utc.iso()
'2000-01-01T11:58:55.816000000'
>>> round(Epoch("2017-01-01T00:00:00") - Epoch("2016-12-31T23:59:59"), 9)  # the leap second counts
2.0
>>> (Epoch("2024-01-01T00:00:00") + 864.0).iso(3)
'2024-01-01T00:14:24.000'
"""

import datetime
import math
import numbers
import re
import warnings

import erfa
import numpy as np

__all__ = ["DEFAULT_SCALE", "Epoch", "PLAUSIBLE_MJD", "SCALES", "iso_from_fields", "likely_meant", "scale_name",
           "seconds_between", "shifted_julian_date"]

SCALES = ("UTC", "TAI", "TT", "TDB", "GPS", "TCG", "TCB")
DEFAULT_SCALE = "TT"  # of a Julian date given as a number
_DAY = 86400.0
_GPS_MINUS_TAI = -19.0 / _DAY
# Conversions past the constant offsets, and calendar dates, need years 0 to 9999; UTC begins in 1960.
_CALENDAR = (1721057.5, 5373484.5)
_UTC_FROM = 2436934.5  # 1960-01-01
_JD_UNIX = 2440587.5  # 1970-01-01, numpy's datetime64 origin
_NS_DAYS = (-106_751, 106_750)  # whole days of datetime64[ns] about 1970, 1677-09-22 to 2262-04-10
# Julian dates of the space age start near 2.4e6; a number in this range is most likely a modified
# Julian date (MJD 15,000 is 1899, 100,000 is 2132).
PLAUSIBLE_MJD = (15_000.0, 100_000.0)
_JD_1900 = 2415020.5  # 1900-01-01T00:00
_MJD_ORIGIN = 2400000.5
# ASCII digits alone: \d would take any script's digits, which int() reads.
_ISO = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?"
                  r"(Z|[+-]\d{2}:?\d{2})?\Z", re.ASCII)
_DATETIME64_UNITS = ("Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns")  # finer ones overflow a day's count


def _two_sum(a, b):
    """a + b as a rounded sum and its exact error (Knuth), for floats or arrays."""
    s = a + b
    v = s - a
    return s, (a - (s - v)) + (b - v)


def _normalized(jd1, jd2, name):
    """The same instant as whole days and a fraction within half a day of them."""
    whole1 = np.round(jd1)
    s, e = _two_sum(jd1 - whole1, jd2)
    whole2 = np.round(s)
    day = whole1 + whole2
    with np.errstate(invalid="ignore"):
        inexact = ~np.isfinite(day) | ((day - whole1) != whole2) | ~np.isfinite(s)
    if np.any(inexact):
        raise ValueError(f"{name} cannot be represented: the day number of the result is too large for its "
                         f"whole days to be exact (beyond 2**53 days) or not finite")
    return day, (s - whole2) + e


def _normalized_float(jd1, jd2):
    """``_normalized`` of two plain floats, in float arithmetic (numpy's scalars cost more than
    the sums); None where it would refuse them."""
    if not (abs(jd1) < _FLOAT_DAYS and abs(jd2) < _FLOAT_DAYS):
        return None
    whole1 = float(round(jd1))  # both round half to even, as numpy's rint
    s, e = _two_sum(jd1 - whole1, jd2)
    whole2 = float(round(s))
    return whole1 + whole2, (s - whole2) + e


_FLOAT_DAYS = 2.0 ** 50  # far inside the 2**53 days beyond which whole days stop being exact


def _shifted_float(jd1, jd2, seconds):
    """``Epoch._shifted``'s sum in a uniform scale, in float arithmetic; None where it refuses."""
    if not abs(seconds) < _FLOAT_DAYS:
        return None
    days, rest = divmod(seconds, _DAY)  # Python's float divmod is numpy's
    total = jd1 + days
    if total - jd1 != days:
        return None
    return _normalized_float(total, jd2 + rest / _DAY)


def _utc_float(convert, jd1, jd2):
    """erfa's ``convert`` (utctai or taiutc) of two floats, the UTC side within UTC's years; None
    where the epoch's own path must decide."""
    if convert is erfa.ufunc.utctai and not _UTC_FROM <= jd1 + jd2 < _CALENDAR[1]:
        return None
    jd1, jd2, status = convert(jd1, jd2)
    if status < 0 or (convert is erfa.ufunc.taiutc and not _UTC_FROM <= jd1 + jd2 < _CALENDAR[1]):
        return None
    return float(jd1), float(jd2)


def shifted_julian_date(jd, seconds, epoch=None):
    """``float(Epoch(jd, "TT").shifted(seconds).jd)`` of a Julian date and seconds in plain
    floats, or ``float(epoch.shifted(seconds).jd)`` of one Epoch, bit for bit, without the
    arrays; None where the epoch's own path must decide (an error to raise)."""
    if epoch is None:
        parts = _normalized_float(jd, 0.0)
        parts = parts and _shifted_float(*parts, seconds)
        return None if parts is None else parts[0] + parts[1]
    if epoch.shape != ():
        return None
    jd1, jd2 = float(epoch._jd1), float(epoch._jd2)
    utc = epoch.scale == "UTC"
    parts = _utc_float(erfa.ufunc.utctai, jd1, jd2) if utc else (jd1, jd2)
    parts = parts and _shifted_float(*parts, seconds)
    if utc:
        parts = parts and _utc_float(erfa.ufunc.taiutc, *parts)
        parts = parts and _normalized_float(*parts)
    return None if parts is None else parts[0] + parts[1]


def seconds_between(a1, a2, b1, b2):
    """(a1 + a2) - (b1 + b2) days in seconds: the day difference is formed exactly in two parts
    and multiplied once, so that a difference of plain doubles gives ``(a - b) * 86400``."""
    h1, l1 = _two_sum(a1, -b1)
    h2, l2 = _two_sum(a2, -b2)
    h, l = _two_sum(h1, h2)
    return h * _DAY + (l + (l1 + l2)) * _DAY


def scale_name(scale, name="scale"):
    """``scale`` as one of ``SCALES`` (any case), else TypeError or ValueError naming ``name``."""
    if not isinstance(scale, str):
        raise TypeError(f"{name} must be a time scale name, one of {', '.join(SCALES)}; got {type(scale).__name__}")
    upper = str.__str__(scale).strip().upper()
    if upper not in SCALES:
        raise ValueError(f"{name} must be one of {', '.join(SCALES)} (any case), got {scale!r}")
    return upper


def _check_status(status, name, what):
    if np.any(np.asarray(status) < 0):
        raise ValueError(f"{name}: {what}")


def _require(jd1, jd2, low, high, name, scale, what):
    jd = np.ravel(jd1 + jd2)
    outside = ~((jd >= low) & (jd < high))
    if outside.any():
        raise ValueError(f"{name}: {what}; got the {scale} Julian date {float(jd[outside][0])!r}")


def _calendar_range(jd1, jd2, name, scale):
    _require(jd1, jd2, *_CALENDAR, name, scale, f"{scale} epochs need dates within the years 0 to 9999 here")


def _utc_range(jd1, jd2, name):
    _require(jd1, jd2, _UTC_FROM, _CALENDAR[1], name, "UTC", "UTC is defined from 1960 to the year 9999 here "
                                                             "(its leap seconds from erfa's table)")


def _to_tt(jd1, jd2, scale, name):
    if scale == "TT":
        return jd1, jd2
    if scale in ("TAI", "UTC", "GPS"):
        if scale == "UTC":
            _utc_range(jd1, jd2, name)
            jd1, jd2, status = erfa.ufunc.utctai(jd1, jd2)
            _check_status(status, name, "not a valid UTC date")
        elif scale == "GPS":
            jd2 = jd2 - _GPS_MINUS_TAI
        return erfa.ufunc.taitt(jd1, jd2)[:2]
    _calendar_range(jd1, jd2, name, scale)
    if scale == "TCG":
        return erfa.ufunc.tcgtt(jd1, jd2)[:2]
    if scale == "TCB":
        jd1, jd2 = erfa.ufunc.tcbtdb(jd1, jd2)[:2]
    # At the geocentre TDB - TT depends on the date alone; erfa.dtdb's other arguments place an observer.
    return erfa.ufunc.tdbtt(jd1, jd2, erfa.ufunc.dtdb(jd1, jd2, 0.0, 0.0, 0.0, 0.0))[:2]


def _from_tt(jd1, jd2, scale, name):
    if scale == "TT":
        return jd1, jd2
    if scale in ("TAI", "UTC", "GPS"):
        jd1, jd2 = erfa.ufunc.tttai(jd1, jd2)[:2]
        if scale == "GPS":
            return jd1, jd2 + _GPS_MINUS_TAI
        if scale == "UTC":
            jd1, jd2, status = erfa.ufunc.taiutc(jd1, jd2)
            _check_status(status, name, "not a valid UTC date")
            _utc_range(jd1, jd2, name)
        return jd1, jd2
    _calendar_range(jd1, jd2, name, "TT")
    if scale == "TCG":
        return erfa.ufunc.tttcg(jd1, jd2)[:2]
    jd1, jd2 = erfa.ufunc.tttdb(jd1, jd2, erfa.ufunc.dtdb(jd1, jd2, 0.0, 0.0, 0.0, 0.0))[:2]
    return erfa.ufunc.tdbtcb(jd1, jd2)[:2] if scale == "TCB" else (jd1, jd2)


def _convert(jd1, jd2, source, target, name):
    if source == target:
        return jd1, jd2
    if {source, target} == {"UTC", "TAI"}:
        if source == "UTC":
            _utc_range(jd1, jd2, name)
            jd1, jd2, status = erfa.ufunc.utctai(jd1, jd2)
        else:
            jd1, jd2, status = erfa.ufunc.taiutc(jd1, jd2)
            _utc_range(jd1, jd2, name)
        _check_status(status, name, "not a valid UTC date")
        return jd1, jd2
    tt1, tt2 = _to_tt(jd1, jd2, source, name)
    return _from_tt(tt1, tt2, target, name)


def _uniform(scale):
    """The scale in which seconds are added and differences taken: UTC's are TAI's."""
    return "TAI" if scale == "UTC" else scale


# Epochs read from a calendar also keep their day and seconds of day, in which round spans are
# exact: a fraction of a day in one double cannot hold 864 s (0.01 day) exactly. UTC's seconds
# go to TAI's by the whole seconds of TAI - UTC, which erfa.dat gives from 1972 on.
_UTC_WHOLE_SECONDS_FROM = 41317.0  # MJD of 1972-01-01


def _dat(days):
    """TAI - UTC (s) on the UTC days ``days`` (MJD, whole), or None before 1972."""
    days = np.asarray(days, dtype=float)
    if days.size and not np.all(days >= _UTC_WHOLE_SECONDS_FROM):
        return None
    if days.size > 64:  # many epochs over fewer days: each day looked up once
        first, last = float(days.min()), float(days.max())
        if last - first + 1.0 < days.size / 2:
            table = _dat_of_days(np.arange(first, last + 1.0))
            return None if table is None else table[(days - first).astype(np.intp)]
    return _dat_of_days(days)


def _dat_of_days(days):
    year, month, day, _, status = erfa.ufunc.jd2cal(_MJD_ORIGIN, days)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)  # a dubious year: the date's own conversion says so
        seconds, status = erfa.ufunc.dat(year, month, day, np.zeros_like(days))
    return None if np.any(np.asarray(status) < 0) else np.asarray(seconds, dtype=float)


def _leap_seconds(later, earlier, scale):
    """The seconds a UTC clock skips from day ``earlier`` to day ``later`` (0 for other scales),
    or None where they are not whole seconds (before 1972)."""
    if scale != "UTC":
        return 0.0
    a, b = _dat(later), _dat(earlier)
    return None if a is None or b is None else a - b


def _exact_difference(a, b, scale):
    """Seconds from the exact (days, seconds) ``b`` to ``a`` in ``scale`` (TAI's for UTC), or None."""
    leaps = _leap_seconds(a[0], b[0], scale)
    if leaps is None:
        return None
    return (a[0] - b[0]) * _DAY + ((a[1] - b[1]) + leaps)


def _exact_shifted(exact, scale, seconds):
    """The exact (days, seconds) ``seconds`` later (TAI's for UTC), or None."""
    days, seconds = np.broadcast_arrays(exact[0], exact[1] + seconds)
    carry = np.floor(seconds / _DAY)
    later, rest = days + carry, seconds - carry * _DAY
    low, high = rest < 0.0, rest >= _DAY  # where the quotient rounded across a day
    later, rest = later - low + high, rest + _DAY * low - _DAY * high
    leaps = _leap_seconds(later, days, scale)
    if leaps is None:
        return None
    rest = rest - leaps
    # A day that ends with a leap second is a second longer: its 23:59:60 is its second 86400.
    back = np.flatnonzero(rest < 0.0)
    if back.size:
        days_back = np.ravel(later)[back]
        length = _leap_seconds(days_back, days_back - 1.0, scale)
        if length is None:
            return None
        shape = np.shape(later)
        later, rest = np.array(later, dtype=float).reshape(-1), np.array(rest, dtype=float).reshape(-1)
        later[back] -= 1.0
        rest[back] += _DAY + length
        later, rest = later.reshape(shape), rest.reshape(shape)
    return later, rest


def _from_fields(year, month, day, hour, minute, second, scale, name):
    """erfa.dtf2d of calendar fields, refusing what it would accept with a warning only: a second
    of 60 outside a UTC leap second, a UTC date outside its range; with the exact (days,
    seconds) of the fields."""
    jd1, jd2, status = erfa.ufunc.dtf2d(scale.encode(), year, month, day, hour, minute, second)
    status = np.asarray(status)
    if np.any(status < 0):
        raise ValueError(f"{name}: not a calendar date and time (year, month, day, hour, minute, second out of range)")
    if np.any(status >= 2):
        raise ValueError(f"{name}: a second of 60 or more is only a UTC leap second, at the end of a day that has one")
    if scale == "UTC":
        _utc_range(jd1, jd2, name)
    days = np.asarray(erfa.ufunc.cal2jd(year, month, day)[1], dtype=float)
    seconds = (np.asarray(hour, dtype=float) * 3600.0 + np.asarray(minute, dtype=float) * 60.0) + second
    return np.asarray(jd1, dtype=float), np.asarray(jd2, dtype=float), (days, np.asarray(seconds, dtype=float))


def _parse_iso(text, scale, name):
    """The (jd1, jd2, scale, exact) of an ISO 8601 date and time."""
    match = _ISO.match(text.strip())
    if match is None:
        raise ValueError(f"{name} must be an ISO 8601 date and time such as '2024-01-01T12:00:00.5' "
                         f"(YYYY-MM-DD, then optionally THH:MM, :SS and a fraction), got {text!r}")
    year, month, day, hour, minute, second, fraction, zone = match.groups()
    seconds = float(second or 0) + (float("0." + fraction) if fraction else 0.0)
    year, month, day, hour, minute = int(year), int(month), int(day), int(hour or 0), int(minute or 0)
    if zone:
        if scale not in (None, "UTC"):
            raise ValueError(f"{name}: {text!r} has a UTC offset, but its scale is {scale}")
        scale = "UTC"
        if zone != "Z":
            if hour > 23 or minute > 59 or int(zone[-2:]) > 59 or int(zone[1:3]) > 23:
                raise ValueError(f"{name}: not a time of day with a UTC offset: {text!r}")
            offset = (-1 if zone[0] == "-" else 1) * (int(zone[1:3]) * 60 + int(zone[-2:]))
            # The offset moves the clock reading, so that a leap second in local time stays one.
            base, day_number, status = erfa.ufunc.cal2jd(year, month, day)
            _check_status(status, name, f"not a calendar date: {text!r}")
            shift, minutes = divmod(hour * 60 + minute - offset, 1440)
            year, month, day = (int(v) for v in erfa.ufunc.jd2cal(base, day_number + shift)[:3])
            hour, minute = divmod(minutes, 60)
    scale = scale or "UTC"
    jd1, jd2, exact = _from_fields(year, month, day, hour, minute, seconds, scale, name)
    return jd1, jd2, scale, exact


def _from_datetime(value, name):
    if _is_pandas_timestamp(value):  # its nanoseconds too, which a datetime lacks
        if value is _pandas_nat():
            raise ValueError(f"{name} must not be NaT (not a time)")
        if value.tzinfo is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        return _from_datetime64(value.to_datetime64(), name)
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None and value.utcoffset() is not None:
            value = value.astimezone(datetime.timezone.utc)
        fields = (value.year, value.month, value.day, value.hour, value.minute,
                  value.second + value.microsecond / 1e6)
    else:
        fields = (value.year, value.month, value.day, 0, 0, 0.0)
    return _from_fields(*fields, "UTC", name)


def _is_pandas_timestamp(value):
    return type(value).__module__.startswith("pandas") and hasattr(value, "to_datetime64")


def _pandas_nat():
    import pandas

    return pandas.NaT


def _from_datetime64(value, name):
    value = np.asarray(value)
    if np.any(np.isnat(value)):
        raise ValueError(f"{name} must not hold NaT (not a time)")
    unit = np.datetime_data(value.dtype)[0]
    if unit not in _DATETIME64_UNITS:
        raise ValueError(f"{name}: a datetime64 in {unit!r} cannot hold a calendar date here; give it in 'ns' or a "
                         f"coarser unit ({', '.join(_DATETIME64_UNITS)})")
    days = value.astype("datetime64[D]")
    seconds = (value - days) / np.timedelta64(1, "s")  # within the day: exact to far below a nanosecond
    day_number = days.astype(np.int64)
    hour, rest = np.divmod(seconds, 3600.0)
    minute, second = np.divmod(rest, 60.0)
    # The calendar fields of each day, so that a UTC day with a leap second is read as erfa reads it.
    year, month, day, _, status = erfa.ufunc.jd2cal(_JD_UNIX + 0.5, day_number.astype(float))
    _check_status(status, name, "a datetime64 outside erfa's calendar")
    return _from_fields(year, month, day, hour.astype(np.int32), minute.astype(np.int32), second, "UTC", name)


def _is_astropy_time(value):
    return type(value).__module__.startswith("astropy.time") and all(
        hasattr(value, attribute) for attribute in ("jd1", "jd2", "scale"))


def _real(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be an epoch: a Julian date (a number, in TT unless scale= says otherwise), a "
                        f"(jd1, jd2) tuple, an ISO 8601 string, a datetime, a numpy.datetime64 or an astropy "
                        f"Time; got {type(value).__name__}")
    try:
        x = float(value)
    except OverflowError:
        raise ValueError(f"{name} must be within the range of a double, got {value!r}") from None
    if not math.isfinite(x):
        raise ValueError(f"{name} must be a finite Julian date, got {x!r}")
    return x


def _parts(value, scale, name):
    """(jd1, jd2, scale of the value, exact days and seconds or None) of anything an Epoch is made
    from; ``scale`` is the scale named by the caller, or None."""
    if isinstance(value, str):
        return _parse_iso(str.__str__(value), scale, name)
    if isinstance(value, (datetime.datetime, datetime.date)):
        return _with_scale(_from_datetime(value, name), "UTC")
    if isinstance(value, np.datetime64) or (isinstance(value, np.ndarray) and value.dtype.kind == "M"):
        return _with_scale(_from_datetime64(value, name), "UTC")
    if _is_astropy_time(value):
        if np.any(getattr(value, "mask", False)):
            raise ValueError(f"{name}: an astropy Time with masked entries holds no epoch there")
        own = value.scale.upper()
        if own not in SCALES:
            if own == "LOCAL":
                raise ValueError(f"{name}: an astropy Time in the 'local' scale is tied to no time scale; give it "
                                 f"in one of {', '.join(SCALES)}")
            value, own = value.tt, "TT"
        return np.asarray(value.jd1, dtype=float), np.asarray(value.jd2, dtype=float), own, None
    own = scale or DEFAULT_SCALE
    if type(value) is tuple and len(value) == 2 and all(isinstance(v, numbers.Real) for v in value):
        return np.asarray(_real(value[0], name)), np.asarray(_real(value[1], name)), own, None
    if isinstance(value, np.ndarray) and value.dtype.kind in "iuf":
        jd = value.astype(float)
        if not np.isfinite(jd).all():
            raise ValueError(f"{name} must hold finite Julian dates")
        return jd, np.zeros_like(jd), own, None
    if isinstance(value, (list, tuple, np.ndarray)):
        if not len(value):
            return np.zeros(0), np.zeros(0), own, None
        each = [Epoch(v, scale, name=f"{name}[{k}]") for k, v in enumerate(value)]
        common = scale or each[0].scale
        each = [e.to(common) for e in each]
        exact = None
        if all(e._exact is not None for e in each):
            exact = (np.array([e._exact[0] for e in each]), np.array([e._exact[1] for e in each]))
        return np.array([e._jd1 for e in each]), np.array([e._jd2 for e in each]), common, exact
    x = _real(value, name)
    return np.asarray(x), np.asarray(0.0), own, None


def _with_scale(parts, scale):
    jd1, jd2, exact = parts
    return jd1, jd2, scale, exact


def likely_meant(number):
    """(whether it looks like a modified Julian date, words for the date it probably means) of a
    Julian date ``number`` before 1900, or None for a date from 1900 on."""
    if not number < _JD_1900:
        return None
    if PLAUSIBLE_MJD[0] <= number < PLAUSIBLE_MJD[1]:
        meant = Epoch(number + _MJD_ORIGIN, "TT")
        return True, f"if it is a modified Julian date, it is the Julian date {number + _MJD_ORIGIN!r} ({meant.iso(3)} TT)"
    try:
        year = f" (the year {int(Epoch(number, 'TT').fields(0)[0])})"
    except ValueError:
        year = ""
    return False, f"it lies before 1900{year}: a day count works so, a date needs its Julian date (2460370.5 is " \
                  f"2024-03-01) or an ISO 8601 string"


def iso_from_fields(fields, digits):
    """ISO 8601 texts of ``Epoch.fields(digits)``, a list in the order of the flattened fields."""
    if np.any(np.ravel(fields[0]) > 9999) or np.any(np.ravel(fields[0]) < 0):
        raise ValueError("an ISO 8601 date here has a year from 0 to 9999")
    rows = zip(*(np.ravel(field).tolist() for field in fields))
    return [f"{y:04d}-{m:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}" + (f".{f:0{digits}d}" if digits else "")
            for y, m, d, h, mi, s, f in rows]


class Epoch:
    """An exact instant, or an array of them, as a two-part Julian date in a time scale.

    ``Epoch(value, scale=None)``: see the module's documentation for what ``value`` may be.
    ``epoch + seconds`` and ``epoch - seconds`` are epochs (seconds of the scale; of TAI for
    UTC, so that a leap second counts), ``epoch - other`` the seconds between them (in the scale
    of ``epoch``; ``epoch.seconds_since(origin)`` counts them in the origin's), ``to(scale)``
    and the properties ``utc``, ``tai``, ``tt``, ``tdb`` the same instants in another scale.
    ``iso()`` writes calendar dates, ``datetime64`` gives UTC as numpy.datetime64[ns].
    Comparisons compare instants. Bad input: TypeError or ValueError naming the argument
    (``name``, default "epoch").
    """

    __slots__ = ("_jd1", "_jd2", "_scale", "_exact")
    __array_ufunc__ = None  # an array + an Epoch is the Epoch's addition, not numpy's

    def __init__(self, value, scale=None, *, name="epoch"):
        scale = None if scale is None else scale_name(scale)
        if isinstance(value, Epoch):
            jd1, jd2, own, exact = value._jd1, value._jd2, value._scale, value._exact
        else:
            jd1, jd2, own, exact = _parts(value, scale, name)
            jd1, jd2 = _normalized(np.asarray(jd1, dtype=float), np.asarray(jd2, dtype=float), name)
            if own == "UTC":
                _utc_range(jd1, jd2, name)
        if scale is not None and scale != own:
            jd1, jd2 = _normalized(*_convert(jd1, jd2, own, scale, name), name)
            own, exact = scale, None
        self._set(jd1, jd2, own, exact)

    def _set(self, jd1, jd2, scale, exact=None):
        jd1, jd2 = np.asarray(jd1, dtype=float), np.asarray(jd2, dtype=float)
        jd1.flags.writeable = jd2.flags.writeable = False
        if exact is not None:
            exact = tuple(np.asarray(part, dtype=float).reshape(jd1.shape) for part in exact)
            for part in exact:
                part.flags.writeable = False
        self._jd1, self._jd2, self._scale, self._exact = jd1, jd2, scale, exact

    @classmethod
    def _of(cls, jd1, jd2, scale, exact=None):
        """An epoch of these parts; ``exact``, where known, its days (MJD) and seconds of day in
        ``scale``, in which differences and shifts of round seconds are exact."""
        epoch = object.__new__(cls)
        epoch._set(jd1, jd2, scale, exact)
        return epoch

    def __reduce__(self):
        exact = None if self._exact is None else tuple(np.asarray(part) for part in self._exact)
        return Epoch._of, (np.asarray(self._jd1), np.asarray(self._jd2), self._scale, exact)

    @property
    def scale(self):
        return self._scale

    @property
    def jd1(self):
        """Whole days of the Julian date (a float, or an array for an array of epochs)."""
        return self._jd1[()]

    @property
    def jd2(self):
        """The fraction of a day, within half a day of ``jd1``."""
        return self._jd2[()]

    @property
    def jd(self):
        """The Julian date as one double (about 40 microseconds' resolution in this era)."""
        return (self._jd1 + self._jd2)[()]

    @property
    def shape(self):
        return self._jd1.shape

    def __bool__(self):  # an instant is something; an array of them, as a list, when not empty
        return not self._jd1.ndim or self._jd1.size > 0

    def __len__(self):
        if not self._jd1.ndim:
            raise TypeError("a single Epoch has no len()")
        return len(self._jd1)

    def __getitem__(self, index):
        exact = None if self._exact is None else tuple(part[index] for part in self._exact)
        return Epoch._of(self._jd1[index], self._jd2[index], self._scale, exact)

    def __iter__(self):
        for k in range(len(self)):
            yield self[k]

    def to(self, scale):
        """The same instants in ``scale``."""
        scale = scale_name(scale)
        if scale == self._scale:
            return self
        jd1, jd2 = _convert(self._jd1, self._jd2, self._scale, scale, "epoch")
        return Epoch._of(*_normalized(jd1, jd2, "epoch"), scale)

    utc = property(lambda self: self.to("UTC"), doc="The same instants in UTC.")
    tai = property(lambda self: self.to("TAI"), doc="The same instants in TAI.")
    tt = property(lambda self: self.to("TT"), doc="The same instants in TT.")
    tdb = property(lambda self: self.to("TDB"), doc="The same instants in TDB.")

    def shifted(self, seconds, name="seconds"):
        """This epoch ``seconds`` later (an array of seconds gives an array of epochs); ValueError
        naming ``name`` if the result cannot be represented."""
        return self._shifted(seconds, 1.0, name)

    def _shifted(self, seconds, sign, name):
        if isinstance(seconds, numbers.Real) and not isinstance(seconds, bool):
            seconds = sign * float(seconds)
        else:
            array = np.asarray(seconds)
            if array.dtype.kind not in "iuf":
                raise TypeError(f"{name} must be seconds, a real number or an array of them, got "
                                f"{type(seconds).__name__}")
            seconds = sign * array.astype(float)
        if not np.all(np.isfinite(seconds)):
            raise ValueError(f"{name} must be finite seconds")
        uniform = _uniform(self._scale)
        jd1, jd2 = _convert(self._jd1, self._jd2, self._scale, uniform, name)
        days, rest = np.divmod(seconds, _DAY)
        total = jd1 + days
        if np.any(total - jd1 != days):
            raise ValueError(f"{name}: the epoch that many seconds later cannot be represented (its day number is "
                             f"too large for whole days to be exact)")
        jd1, jd2 = _normalized(total, jd2 + rest / _DAY, name)
        if uniform != self._scale:
            jd1, jd2 = _normalized(*_convert(jd1, jd2, uniform, self._scale, name), name)
        exact = None if self._exact is None else _exact_shifted(self._exact, self._scale, seconds)
        return Epoch._of(jd1, jd2, self._scale, exact)

    def __add__(self, seconds):
        if isinstance(seconds, Epoch):
            return NotImplemented
        return self._shifted(seconds, 1.0, "seconds")

    __radd__ = __add__

    def __sub__(self, other):
        if isinstance(other, Epoch):
            return self._seconds(other, self._scale, "epoch")
        return self._shifted(other, -1.0, "seconds")

    def seconds_since(self, origin, name="epoch"):
        """The seconds from ``origin`` to this epoch counted in ``origin``'s scale (TAI's for UTC):
        the ``t`` with ``origin + t`` this epoch, such as a trajectory's elapsed time. (``a - b``
        counts them in a's scale; TDB, TCG and TCB seconds run at other rates than TT's.)"""
        return self._seconds(origin, origin._scale, name)

    def _seconds(self, other, scale, name):
        if self._exact is not None and other._exact is not None and self._scale == other._scale == scale:
            seconds = _exact_difference(self._exact, other._exact, scale)
            if seconds is not None:
                seconds = np.asarray(seconds, dtype=np.float64)
                return float(seconds) if not seconds.ndim else seconds
        uniform = _uniform(scale)
        a1, a2 = _convert(self._jd1, self._jd2, self._scale, uniform, name)
        b1, b2 = _convert(other._jd1, other._jd2, other._scale, uniform, name)
        seconds = np.asarray(seconds_between(a1, a2, b1, b2), dtype=np.float64)
        return float(seconds) if not seconds.ndim else seconds

    def _compare(self, other, test):
        if not isinstance(other, Epoch):
            return NotImplemented
        return test(self - other, 0.0)

    __eq__ = lambda self, other: self._compare(other, np.equal)  # noqa: E731
    __ne__ = lambda self, other: self._compare(other, np.not_equal)  # noqa: E731
    __lt__ = lambda self, other: self._compare(other, np.less)  # noqa: E731
    __le__ = lambda self, other: self._compare(other, np.less_equal)  # noqa: E731
    __gt__ = lambda self, other: self._compare(other, np.greater)  # noqa: E731
    __ge__ = lambda self, other: self._compare(other, np.greater_equal)  # noqa: E731
    __hash__ = None

    def fields(self, digits=9):
        """Calendar fields in this epoch's scale, rounded to ``digits`` decimals of a second:
        year, month, day, hour, minute, second and the fraction as an integer of ``digits``
        digits (arrays); a UTC leap second has second 60."""
        _calendar_range(self._jd1, self._jd2, "epoch", self._scale)
        year, month, day, hmsf, status = erfa.ufunc.d2dtf(self._scale.encode(), digits, self._jd1, self._jd2)
        _check_status(status, "epoch", "outside erfa's calendar")
        return year, month, day, hmsf["h"], hmsf["m"], hmsf["s"], hmsf["f"]

    def iso(self, digits=9):
        """``YYYY-MM-DDTHH:MM:SS.fff`` in this epoch's scale with ``digits`` decimals (0 to 9),
        rounded to the nearest; a str, or an array of str for an array of epochs."""
        if isinstance(digits, bool) or not isinstance(digits, int) or not 0 <= digits <= 9:
            raise ValueError(f"digits must be an int from 0 to 9, got {digits!r}")
        text = iso_from_fields(self.fields(digits), digits)
        if not self._jd1.ndim:
            return text[0]
        return np.array(text, dtype=f"<U{19 + digits + bool(digits)}").reshape(self.shape)

    @property
    def datetime64(self):
        """UTC as numpy.datetime64[ns], to the nearest nanosecond. numpy has no leap seconds: an
        instant inside one reads 23:59:59.999999999 of its day, so the times never go back."""
        utc = self.utc
        year, month, day, hour, minute, second, fraction = utc.fields(9)
        days = erfa.ufunc.cal2jd(year, month, day)[1] - (_JD_UNIX - 2400000.5)
        if not np.all((days >= _NS_DAYS[0]) & (days < _NS_DAYS[1])):
            raise ValueError("numpy.datetime64[ns] holds the years 1678 to 2261 only; this epoch lies outside them")
        leap = np.asarray(second) >= 60
        ns = (((np.asarray(hour, dtype=np.int64) * 60 + minute) * 60 + np.minimum(second, 59)) * 1_000_000_000
              + np.where(leap, 999_999_999, fraction))
        value = np.asarray(days, dtype=np.int64) * 86_400_000_000_000 + ns
        return value.astype("datetime64[ns]")[()]

    def to_astropy(self):
        """An astropy Time of the same instants (needs astropy, which has no GPS scale: GPS
        epochs come as TAI)."""
        from astropy.time import Time

        epoch = self.tai if self._scale == "GPS" else self
        return Time(epoch._jd1, epoch._jd2, format="jd", scale=epoch._scale.lower(), precision=9)

    def __repr__(self):
        try:
            text = self.iso()
        except ValueError:
            text = None
        if not self._jd1.ndim:
            if text is not None:
                return f"Epoch('{text}', scale='{self._scale}')"
            return f"Epoch(({float(self._jd1)!r}, {float(self._jd2)!r}), scale='{self._scale}')"
        if self._jd1.size and text is not None:
            ends = f"'{np.ravel(text)[0]}' ... '{np.ravel(text)[-1]}'" if self._jd1.size > 1 else f"'{text.ravel()[0]}'"
        else:
            ends = "empty" if not self._jd1.size else f"JD {float(np.ravel(self.jd)[0])!r} ..."
        return f"<Epoch shape={self.shape} {ends} {self._scale}>"

    def __str__(self):
        if self._jd1.ndim:
            return repr(self)
        try:
            return f"{self.iso()} {self._scale}"
        except ValueError:
            return f"JD {float(self._jd1)!r} + {float(self._jd2)!r} {self._scale}"
