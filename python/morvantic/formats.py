"""Ephemeris files: CSV, CCSDS OEM 2.0 in KVN form and JSON.

``FORMATS`` maps each format's name to its ``Format`` entry, in the order of the command
line's choices; the command line takes its choices, help, file extensions and writers from
it alone, so a format added with ``register_format`` works everywhere at once.

An ``Ephemeris`` is the set of points a file holds: a trajectory's own points, or its states
sampled at a fixed cadence, in the frame a writer asks for (``morvantic.frames``). The
writers stream it in chunks, so a long ephemeris never needs more memory than one chunk of
interpolated states.

Epochs are the trajectory's exact ones (``Trajectory.epoch`` plus the elapsed seconds, see
``morvantic.Epoch``): CSV and JSON add each point's UTC beside ``t`` and ``jd``, and an OEM
writes its epochs to the microsecond in its time system, with each state sampled at the
instant its epoch names.

>>> iso_from_jd(2451545.0)  # a Julian date in TT, as the package reads numbers
'2000-01-01T12:00:00.000'
>>> iso_from_jd(2451545.1)  # the double is 20 microseconds short of 14:24
'2000-01-01T14:24:00.000'
"""

import datetime
import errno
import json
import math
import os
import re
import secrets
import shutil
import stat
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Optional

import erfa
import numpy as np

from ._interpolation import measured_degree
from . import _text
from .constants import SECONDS_PER_DAY
from .epochs import Epoch, iso_from_fields, scale_name
from .frames import convert, earth_orientation_description, frame_name

__all__ = ["CSV_HEADER", "Ephemeris", "FORMATS", "Format", "Metadata", "check_replaceable", "count_points",
           "iso_from_jd", "kvn_value", "open_atomically", "output_path", "register_format", "write_csv", "write_json",
           "write_oem", "write_trajectory"]

CSV_HEADER = "t_s,jd,utc,x_m,y_m,z_m,vx_m_s,vy_m_s,vz_m_s"

_CHUNK = 50_000
_OEM_DIGITS = 6  # decimals of a second in an OEM's epochs
_TICK = 10.0 ** -_OEM_DIGITS
_SLACK = 1e-9  # s
_UTC_YEARS = (2436934.5, 5373484.5)  # Julian dates of 1960-01-01 and 10000-01-01


def iso_from_jd(jd, seconds=0.0):
    """ISO calendar time of the TT Julian date ``jd`` plus ``seconds``, to the nearest millisecond;
    ValueError outside the calendar years 1 to 9999."""
    try:
        epoch = Epoch(jd, name="jd") + seconds
        text = epoch.iso(3)
    except ValueError:
        text = None
    if text is None or not "0001" <= text[:4] <= "9999":
        raise ValueError(f"Julian date {jd!r} + {seconds!r} s lies outside the calendar years 1 to 9999")
    return text


def kvn_value(name, value):
    """``value`` if it can stand as a KVN value (printable ASCII, no edge blanks), else ValueError."""
    if not value or value != value.strip() or not (value.isascii() and value.isprintable()):
        raise ValueError(f"{name} must be printable ASCII text without leading or trailing blanks, got {value!r}")
    return value


def _cadence(span, every):
    """The number of samples ``every`` seconds apart from 0, and the total with the end."""
    ratio = span / every
    if not math.isfinite(ratio):
        raise ValueError(f"every={every!r} s over a span of {span!r} s gives more points than can be counted")
    regular = math.floor(ratio)
    if regular * every > span:
        regular -= 1
    if regular >= 1 and span - regular * every < 1e-3:
        regular -= 1
    return regular + 1, regular + 1 + (1 if span > regular * every else 0)


def count_points(span, every):
    """The number of points an ``Ephemeris`` with cadence ``every`` > 0 holds over ``span`` seconds,
    known before any propagation; ValueError if it overflows."""
    return _cadence(float(span), float(every))[1]


class Ephemeris:
    """The points an ephemeris file holds.

    With ``every`` = 0, the trajectory's own points; otherwise its states every ``every``
    seconds from the start (by ``Trajectory.sample``) and at the end, where a sample closer
    than a millisecond to the end gives way to it. ``epoch`` is the trajectory's start. The
    points go as the run went: back in time for a run back in time (``direction`` -1), whose
    ``span`` is then negative.
    """

    def __init__(self, trajectory, every=0.0):
        self.trajectory = trajectory
        self.every = float(every)
        self.start = trajectory.start
        self.epoch = trajectory.epoch
        self.span = float(trajectory.t[-1])
        self.direction = -1.0 if self.span < 0.0 else 1.0
        if self.every > 0.0:
            self._regular, self._count = _cadence(abs(self.span), self.every)
        else:
            self._count = len(trajectory)
        # Across a UTC leap second a Julian date no longer grows as t / 86400.
        self._linear_jd = abs(self.start + self.span / SECONDS_PER_DAY - trajectory.end) <= 4 * math.ulp(trajectory.end)

    def __len__(self):
        return self._count

    def states(self, t, frame="GCRF", earth_orientation="auto"):
        """The states at elapsed seconds ``t`` in ``frame`` (the trajectory's own at its points)."""
        y = self.trajectory.sample(t)
        if frame_name(frame) == "GCRF":
            return y
        return convert(y, self.epoch + t, frame, earth_orientation=earth_orientation).y

    def times(self, indices):
        """The elapsed seconds of the points ``indices`` (an array of them)."""
        indices = np.asarray(indices)
        if self.every == 0.0:
            return np.asarray(self.trajectory.t)[indices]
        return np.where(indices < self._regular, indices * (self.direction * self.every), self.span).astype(np.float64)

    def covariances(self, t, frame="GCRF"):
        """The covariances (n, 6, 6) at elapsed seconds ``t`` in ``frame`` (RTN: the trajectory's own
        axes), or None for a trajectory without one."""
        if self.trajectory.covariance is None:
            return None
        return self.trajectory.in_frame(frame, t).covariance

    def chunks(self, states=True, frame="GCRF", ascending=False):
        """``(t, jd, y)`` arrays of consecutive points, ``y`` in ``frame``; ``y`` is None when
        ``states`` is false. ``ascending``: in increasing time, whichever way the run went."""
        trajectory = self.trajectory
        transformed = frame_name(frame) != "GCRF"
        firsts = range(0, self._count, _CHUNK)
        turn = ascending and self.direction < 0.0
        for begin in (reversed(firsts) if turn else firsts):
            stop = min(begin + _CHUNK, self._count)
            order = slice(None, None, -1) if turn else slice(None)
            if self.every == 0.0:
                t = trajectory.t[begin:stop][order]
                y = None
                if states:
                    y = self.states(t, frame) if transformed else trajectory.y[begin:stop][order]
                yield t, trajectory.jd[begin:stop][order], y
                continue
            t = self.times(np.arange(begin, stop))[order]
            jd = t / SECONDS_PER_DAY + self.start if self._linear_jd else np.asarray((self.epoch + t).jd)
            yield t, jd, self.states(t, frame) if states else None

    def utc_fields(self, t):
        """The UTC calendar fields (n, 7) of the points at ``t``, nanoseconds last, as int32; None
        where some have no UTC (before 1960)."""
        try:
            fields = (self.epoch + t).utc.fields(9)
        except ValueError:
            return None
        return np.column_stack([np.ravel(field) for field in fields]).astype(np.int32)

    def utc(self, t, digits=9):
        """ISO UTC of the points at elapsed seconds ``t``; "" where UTC does not reach (before 1960)."""
        epochs = self.epoch + t
        try:
            return epochs.utc.iso(digits).tolist()
        except ValueError:
            pass
        # Some lie outside UTC's years: those plainly outside stay empty, the few near its limits are
        # tried one by one.
        jd = np.atleast_1d(epochs.tt.jd)
        text = [""] * len(jd)
        near = (jd > _UTC_YEARS[0] - 1.0) & (jd < _UTC_YEARS[1] + 1.0)
        inside = (jd > _UTC_YEARS[0] + 1.0) & (jd < _UTC_YEARS[1] - 1.0)
        if inside.any():
            for k, value in zip(np.flatnonzero(inside).tolist(), epochs[inside].utc.iso(digits).tolist()):
                text[k] = value
        for k in np.flatnonzero(near & ~inside).tolist():
            try:
                text[k] = epochs[k].utc.iso(digits)
            except ValueError:
                pass
        return text


def write_csv(stream, ephemeris, frame="GCRF", covariance_frame=None):
    """One header row and one row a point, every number as its shortest exact decimal, with the
    point's UTC in ISO 8601 (empty before 1960) and its state in ``frame``. The rows are
    formatted by the engine, without the interpreter lock, wherever every point has UTC. A
    trajectory with a covariance adds the columns cov_00 ... cov_55 of its upper triangle (m^2,
    m^2/s, m^2/s^2) in ``covariance_frame`` (default: ``frame``)."""
    covariance = ephemeris.trajectory.covariance is not None
    if covariance:
        from .covariance import COVARIANCE_COLUMNS, upper

        covariance_frame = frame_name(covariance_frame or frame, "covariance_frame")
    stream.write(CSV_HEADER + ("," + ",".join(COVARIANCE_COLUMNS) if covariance else "") + "\n")
    for t, jd, y in ephemeris.chunks(frame=frame):
        if covariance:  # the rows in Python: the engine formats the states alone
            y = np.hstack((y, upper(ephemeris.covariances(t, covariance_frame))))
        fields = ephemeris.utc_fields(t) if not covariance else None
        text = _text.csv_rows(t, jd, fields, y) if fields is not None else None
        if text is None:  # some points before 1960 or beyond 9999: the rows one by one
            rows = zip(t.tolist(), jd.tolist(), ephemeris.utc(t), y.tolist())
            text = "".join([f"{a!r},{b!r},{utc}," + ",".join(map(repr, state)) + "\n" for a, b, utc, state in rows])
        stream.write(text)


def _numbers(stream, arrays):  # finite doubles: their repr is valid JSON
    separator = ""
    for array in arrays:
        values = array.tolist()
        if values:
            stream.write(separator + ", ".join(map(repr, values)))
            separator = ", "


def write_json(stream, ephemeris, options, frame="GCRF", covariance_frame=None):
    """An object with ``options``, the ``frame`` of the states and the scale of ``jd`` (with the
    Earth-orientation data of an Earth-fixed frame), and the arrays ``t`` (s), ``jd`` (days),
    ``utc`` (ISO 8601, null before 1960) and ``y`` (m, m/s). A trajectory with a covariance adds
    its ``covariance_frame`` (default: ``frame``) and the arrays ``cov_00`` ... ``cov_55`` of its
    upper triangle (m^2, m^2/s, m^2/s^2)."""
    head = {"options": options, "frame": frame_name(frame), "time_system": ephemeris.epoch.scale,
            "earth_orientation": earth_orientation_description()}
    stream.write(json.dumps(head)[:-1] + ',\n "t": [')
    _numbers(stream, (t for t, _, _ in ephemeris.chunks(states=False)))
    stream.write('],\n "jd": [')
    _numbers(stream, (jd for _, jd, _ in ephemeris.chunks(states=False)))
    stream.write('],\n "utc": [')
    separator = ""
    for t, _, _ in ephemeris.chunks(states=False):
        text = [json.dumps(utc) if utc else "null" for utc in ephemeris.utc(t)]
        if text:
            stream.write(separator + ", ".join(text))
            separator = ", "
    stream.write('],\n "y": [')
    separator = ""
    for _, _, y in ephemeris.chunks(frame=frame):
        rows = y.tolist()
        if rows:
            stream.write(separator + ", ".join("[" + ", ".join(map(repr, row)) + "]" for row in rows))
            separator = ", "
    stream.write("]")
    if ephemeris.trajectory.covariance is not None:
        from .covariance import COVARIANCE_COLUMNS, upper

        covariance_frame = frame_name(covariance_frame or frame, "covariance_frame")
        # Column by column from the upper triangles of every point, held once (21 doubles a point).
        values = np.concatenate([upper(ephemeris.covariances(t, covariance_frame))
                                 for t, _, _ in ephemeris.chunks(states=False)])
        stream.write(f',\n "covariance_frame": {json.dumps(covariance_frame)}')
        for k, name in enumerate(COVARIANCE_COLUMNS):
            stream.write(f',\n "{name}": [')
            _numbers(stream, (values[:, k],))
            stream.write("]")
    stream.write("}\n")


def _written_epochs(ephemeris, t, scale):
    """(ISO text to the microsecond in ``scale``, exact elapsed seconds of that text) of the points
    at ``t``. The ends round inwards, so that every written epoch lies within the span (to a
    nanosecond, where the elapsed seconds are clipped)."""
    epochs = (ephemeris.epoch + t).to(scale)
    fields = epochs.fields(_OEM_DIGITS)
    seconds = np.asarray(fields[5], dtype=np.float64) + np.asarray(fields[6], dtype=np.float64) * _TICK
    written = Epoch._of(*erfa.ufunc.dtf2d(scale.encode(), *fields[:5], seconds)[:2], scale)
    elapsed = np.asarray(written.seconds_since(ephemeris.epoch), dtype=np.float64).reshape(-1)
    text = np.array(iso_from_fields(fields, _OEM_DIGITS), dtype=object)
    # Within a nanosecond of the span counts as in it: the scale conversions are good to picoseconds.
    low, high = min(0.0, ephemeris.span), max(0.0, ephemeris.span)
    outside = (elapsed < low - _SLACK) | (elapsed > high + _SLACK)
    for k in np.flatnonzero(outside).tolist():
        inward = written[k] + (_TICK if elapsed[k] < low else -_TICK)
        text[k], elapsed[k] = inward.iso(_OEM_DIGITS), float(inward.seconds_since(ephemeris.epoch))
    return text.tolist(), np.clip(elapsed, low, high)


def write_oem(stream, ephemeris, *, object_name, object_id, frame="GCRF", time_system=None,
              originator="MORVANTIC", comment=None, created=None, covariance_frame=None):
    """A CCSDS OEM 2.0 message in KVN form with one metadata block and its data lines.

    Epochs are written to the microsecond in ``time_system`` (a scale of ``morvantic.SCALES``;
    by default the scale of the trajectory's epoch), and each state is the trajectory's state at exactly the instant its epoch names, sampled
    there; positions are in km and velocities in km/s with 17 significant digits (exact
    doubles), in ``frame`` (its name as given is REF_FRAME; an Earth-fixed frame's
    Earth-orientation data are named in a comment). Points that fall on the same microsecond
    keep only the later one, as a reader needs strictly increasing epochs: a run back in time
    is written in increasing time too, from its end to its start. A trajectory with a
    covariance adds it at every data line's epoch in ``covariance_frame`` (default: ``frame``;
    "RTN": the trajectory's own axes).
    """
    scale = ephemeris.epoch.scale if time_system is None else scale_name(time_system, "time_system")
    values = {"OBJECT_NAME": object_name, "OBJECT_ID": object_id, "REF_FRAME": frame, "TIME_SYSTEM": scale,
              "ORIGINATOR": originator}
    for name, value in values.items():
        kvn_value(name, value)
    if created is None:
        created = datetime.datetime.now(datetime.timezone.utc)
    ends, _ = _written_epochs(ephemeris, np.array(sorted((0.0, ephemeris.span))), scale)
    lines = ["CCSDS_OEM_VERS = 2.0",
             f"CREATION_DATE = {created.strftime('%Y-%m-%dT%H:%M:%S.%f')}",
             f"ORIGINATOR = {originator}",
             "",
             "META_START"]
    if comment:
        lines.append("COMMENT " + kvn_value("comment", comment))
    lines.append("COMMENT Earth orientation: " + earth_orientation_description())
    interpolation = measured_degree(ephemeris, frame)
    if interpolation is not None:
        lines.append(f"COMMENT Lagrange interpolation of degree {interpolation[0]} reproduces these positions to "
                     f"{interpolation[1]:.1e} m (the largest error measured midway between points)")
    lines += [f"OBJECT_NAME = {object_name}",
              f"OBJECT_ID = {object_id}",
              "CENTER_NAME = EARTH",
              f"REF_FRAME = {frame}",
              f"TIME_SYSTEM = {scale}",
              f"START_TIME = {ends[0]}",
              f"USEABLE_START_TIME = {ends[0]}",
              f"USEABLE_STOP_TIME = {ends[-1]}",
              f"STOP_TIME = {ends[-1]}"]
    if interpolation is not None:
        lines += ["INTERPOLATION = LAGRANGE", f"INTERPOLATION_DEGREE = {interpolation[0]}"]
    lines += ["META_STOP", ""]
    stream.write("\n".join(lines) + "\n")
    for text, elapsed in _distinct_epochs(ephemeris, scale):
        states = (ephemeris.states(elapsed, frame) / 1000.0).tolist()
        stream.write("".join([epoch + "".join(f" {value: .16e}" for value in state) + "\n"
                              for epoch, state in zip(text, states)]))
    if ephemeris.trajectory.covariance is not None:
        _write_oem_covariances(stream, ephemeris, scale, frame, covariance_frame)


def _distinct_epochs(ephemeris, scale):
    """Chunks (epoch texts, exact elapsed seconds of them) of an OEM's points: of points on the same
    microsecond, the last alone."""
    held = None  # the last point seen, kept until the next one shows whether it is the last of its microsecond
    for t, _, _ in ephemeris.chunks(states=False, ascending=True):
        text, elapsed = _written_epochs(ephemeris, t, scale)
        if held is not None:
            text, elapsed = [held[0]] + text, np.concatenate(([held[1]], elapsed))
        keep = [k for k in range(len(text) - 1) if text[k] != text[k + 1]]
        held = (text[-1], elapsed[-1])
        if keep:
            yield [text[k] for k in keep], elapsed[keep]
    if held is not None:
        yield [held[0]], np.array([held[1]])


_LOWER = [(i, j) for i in range(6) for j in range(i + 1)]


def _write_oem_covariances(stream, ephemeris, scale, frame, covariance_frame):
    """The covariance of every data line, in km^2, km^2/s and km^2/s^2, as the lower triangle row
    by row, in one COVARIANCE_START ... STOP block after the data lines; COV_REF_FRAME names the
    frame where it is not REF_FRAME."""
    covariance_frame = frame if covariance_frame is None else covariance_frame
    named = f"COV_REF_FRAME = {covariance_frame}\n" if frame_name(covariance_frame) != frame_name(frame) else ""
    rows, columns = zip(*_LOWER)
    stream.write("\nCOVARIANCE_START\n")
    for text, elapsed in _distinct_epochs(ephemeris, scale):
        lower = (ephemeris.covariances(elapsed, covariance_frame)[:, rows, columns] / 1e6).tolist()
        out = []
        for epoch, values in zip(text, lower):
            out.append(f"EPOCH = {epoch}\n{named}")
            for i in range(6):
                out.append(" ".join(f"{value: .16e}" for value in values[i * (i + 1) // 2:(i + 1) * (i + 2) // 2]) + "\n")
        stream.write("".join(out))
    stream.write("COVARIANCE_STOP\n")


@dataclass(frozen=True)
class Metadata:
    """What a file may record beside its points; each format takes what it has room for.

    ``options`` are the run's settings, which JSON records; ``frame`` is the frame every format
    writes the states in (``morvantic.frames``; GCRF, the propagation frame, leaves them as they
    are); the others name the object, the time scale of the epochs and a comment, which OEM
    records.
    """

    options: Mapping[str, Any] = field(default_factory=dict)
    object_name: Optional[str] = None
    object_id: Optional[str] = None
    frame: str = "GCRF"
    time_system: Optional[str] = "UTC"  # None: the scale of the trajectory's epoch
    comment: Optional[str] = None
    covariance_frame: Optional[str] = None  # of a trajectory's covariance; None: ``frame``


@dataclass(frozen=True)
class Format:
    """One output format, with all a caller needs to offer it, name its files and write them.

    ``write(stream, ephemeris, metadata)`` has the same signature for every format, so no
    caller branches on names. ``carries_metadata`` tells whether the file records the object's
    name and id, the frame and the time system (OEM does; JSON records the frame and the scale
    of its Julian dates, CSV leaves them to the reader).
    ``check(metadata, start, end, every, names=None)``, where given, raises ValueError for a
    file the writer would refuse or spoil, so that a caller can refuse it before a long
    propagation; ``names`` maps the parameter names to the caller's words for its messages.
    ``point_bytes`` is the fewest bytes one point takes in the file (0: not known), with which a
    caller can refuse a cadence whose files cannot fit on the disk.
    """

    name: str
    extension: str
    description: str
    write: Callable[[Any, Ephemeris, Metadata], None]
    carries_metadata: bool = False
    check: Optional[Callable[..., None]] = None
    point_bytes: int = 0


FORMATS = {}  # name -> Format, in the order registered; add to it with register_format
_FORMAT_NAME = re.compile(r"[a-z0-9][a-z0-9_-]*\Z")  # a command-line choice argparse cannot take for an option
_EXTENSION = re.compile(r"(\.[A-Za-z0-9_-]+)+\Z")  # appended to a satellite's id, so it must not leave the directory


def register_format(entry):
    """Add ``entry`` to ``FORMATS`` and return it; a taken name is refused, so no plugin silently replaces one."""
    if not isinstance(entry, Format) or not callable(entry.write):
        raise TypeError(f"expected a Format with a callable write, got {entry!r}")
    if not _FORMAT_NAME.match(entry.name):
        raise ValueError(f"a format's name must be lower-case letters, digits, '_' or '-', got {entry.name!r}")
    if entry.name in FORMATS:
        raise ValueError(f"the format {entry.name!r} is registered already")
    if not _EXTENSION.match(entry.extension):
        raise ValueError(f"a format's extension must be '.' and letters, digits, '_' or '-', got {entry.extension!r}")
    FORMATS[entry.name] = entry
    return entry


def _write_csv(stream, ephemeris, metadata):
    write_csv(stream, ephemeris, metadata.frame, metadata.covariance_frame)


def _write_json(stream, ephemeris, metadata):
    write_json(stream, ephemeris, dict(metadata.options), metadata.frame, metadata.covariance_frame)


def _write_oem(stream, ephemeris, metadata):
    write_oem(stream, ephemeris, object_name=metadata.object_name, object_id=metadata.object_id, frame=metadata.frame,
              time_system=metadata.time_system, comment=metadata.comment, covariance_frame=metadata.covariance_frame)


def _check_oem(metadata, start, end, every, names=None):
    """Refuse what ``write_oem`` would refuse halfway through, or spoil.

    That is KVN values that would break the message, an unknown frame or time system, epochs
    outside four-digit years, and a cadence finer than the microsecond epochs, whose points
    would collapse onto one another. ``start`` and ``end`` are epochs (anything
    ``morvantic.Epoch`` takes).
    """
    def label(key):
        return (names or {}).get(key, key)

    kvn_value(label("frame"), metadata.frame)
    frame_name(metadata.frame, label("frame"))
    if metadata.time_system is None:
        scale = (start if isinstance(start, Epoch) else Epoch(start)).scale
    else:
        kvn_value(label("time_system"), metadata.time_system)
        scale = scale_name(metadata.time_system, label("time_system"))
    if 0.0 < every < _TICK:
        raise ValueError(f"{label('every')}: an OEM's epochs are written to the microsecond; "
                         f"use at least {_TICK:.6f} s or 0, got {every!r}")
    for key, epoch in (("start", start), ("end", end)):
        try:
            year = int((epoch if isinstance(epoch, Epoch) else Epoch(epoch)).to(scale).fields(0)[0])
        except ValueError:
            year = None
        if year is None or not 1 <= year <= 9999:
            raise ValueError(f"{label(key)}: an OEM needs epochs within the calendar years 1 to 9999 in "
                             f"{scale}, got {epoch}") from None
    kvn_value(label("object_name"), metadata.object_name)
    kvn_value(label("object_id"), metadata.object_id)
    if metadata.comment:
        kvn_value(label("comment"), metadata.comment)


# The fewest bytes a point takes: a CSV row is eight numbers of at least three characters ("0.0")
# and an empty UTC between commas; a JSON point adds ", " after each number, its UTC (at least
# "null") and the brackets of its state; an OEM line is a 26-character epoch and six fields of 24
# characters.
register_format(Format("csv", ".csv", "t_s, jd, utc, x_m ... vz_m_s", _write_csv, point_bytes=8 * 3 + 9))
register_format(Format("oem", ".oem", "CCSDS OEM 2.0 KVN: epochs to the microsecond, km and km/s", _write_oem,
                       carries_metadata=True, check=_check_oem, point_bytes=26 + 6 * 24 + 1))
register_format(Format("json", ".json", "options, frame and arrays t, jd, utc, y", _write_json,
                       point_bytes=2 * (3 + 2) + (4 + 2) + (6 * 3 + 5 * 2 + 2) + 2))


def write_trajectory(trajectory, path, format=None, *, every=0.0, frame="GCRF", time_system=None,
                     object_name="SATELLITE", object_id="UNKNOWN", comment=None, covariance_frame=None):
    """Write ``trajectory`` to ``path`` (a file name, replaced only once complete as
    ``open_atomically`` does, or an open stream) in the registered ``format`` (default: the one
    whose extension ``path`` has) with the metadata the command line gives its files; returns
    the number of points written. ``every`` > 0 samples the states at that cadence (s) from the
    start, and at the end, from the trajectory's dense output; 0 writes its own points."""
    named = isinstance(path, (str, bytes, os.PathLike))
    if format is None:
        if not named:
            raise TypeError("format must be given for a stream: one of " + ", ".join(FORMATS))
        suffix = os.path.splitext(os.fsdecode(os.fspath(path)))[1].lower()
        matches = [name for name, entry in FORMATS.items() if entry.extension.lower() == suffix]
        if not matches:
            raise ValueError(f"no format has the extension of {os.fsdecode(os.fspath(path))!r}; give format= one of "
                             f"{', '.join(FORMATS)}")
        format = matches[0]
    if not isinstance(format, str) or format.lower() not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, got {format!r}")
    entry = FORMATS[format.lower()]
    every = float(every)
    if not (math.isfinite(every) and every >= 0.0):
        raise ValueError(f"every must be a finite number of seconds >= 0, got {every!r}")
    frame = frame_name(frame)
    if covariance_frame is not None:
        covariance_frame = frame_name(covariance_frame, "covariance_frame")
    start = trajectory.epoch
    scale = start.scale if time_system is None else scale_name(time_system, "time_system")
    end = start + float(trajectory.t[-1])
    options = {"method": trajectory.method, "start": start.iso(9) if _has_calendar(start) else float(start.jd),
               "time_system": scale, "span": float(trajectory.t[-1]), "frame": frame, "every": every,
               "step_used": trajectory.step, "steps": trajectory.steps}
    metadata = Metadata(options=options, object_name=object_name, object_id=object_id, frame=frame,
                        time_system=scale, comment=run_comment(trajectory, comment), covariance_frame=covariance_frame)
    if entry.check is not None:
        entry.check(metadata, start, end, every)
    if every > 0.0:
        count_points(float(trajectory.t[-1]), every)
    ephemeris = Ephemeris(trajectory, every)
    if named:
        with open_atomically(path) as stream:
            entry.write(stream, ephemeris, metadata)
    else:
        entry.write(path, ephemeris, metadata)
    return len(ephemeris)


def _has_calendar(epoch):
    try:
        epoch.iso(0)
    except ValueError:
        return False
    return True


def end_words(trajectory):
    """The trajectory's last epoch in words: ISO in its scale, or its Julian date."""
    end = trajectory.epoch + float(trajectory.t[-1])
    try:
        return f"{end.iso(9)} {end.scale}"
    except ValueError:  # no calendar date
        return f"JD {float(trajectory.jd[-1])!r}"


def run_comment(trajectory, comment=None):
    """An ephemeris's comment: ``comment`` (default: the method and the forces), and where a
    terminal event ended the run."""
    if comment is None:
        from .forces import LIBRARY_MODEL

        model = LIBRARY_MODEL if trajectory.forces is None else trajectory.forces.model
        comment = f"propagated by morvantic with {trajectory.method} under {model}"
    if trajectory.stopped_by is None:
        return comment
    return f"{comment}; stopped by {trajectory.stopped_by} at {end_words(trajectory)} " \
           f"(t = {float(trajectory.t[-1])!r} s), before the requested end"


_MAX_LINKS = 40  # as the kernel follows at most, before ELOOP
_TEMPORARY_EXTRA = len(".." + secrets.token_hex(4) + ".tmp")


def _may_follow(link, info, directory):
    """Refuse, as the kernel's protected_symlinks does, a link in a sticky, world-writable
    directory (/tmp) owned neither by this user nor by the directory's owner: one that another
    user may have planted there. The kernel cannot apply it here, as the links are resolved
    before the temporary file is made beside their target."""
    where = os.stat(directory)
    if (where.st_mode & stat.S_ISVTX and where.st_mode & stat.S_IWOTH
            and info.st_uid not in (os.geteuid(), where.st_uid)):
        raise PermissionError(errno.EACCES, "not following a symbolic link owned by another user in a sticky, "
                                            "world-writable directory", link)


def output_path(path):
    """The file that ``open(path, "w")`` would write: ``path`` absolute, with every symbolic link in
    it followed, except a link that another user owns in a sticky, world-writable directory
    (PermissionError). A path that does not exist yet keeps its missing part as written."""
    path = os.fsdecode(os.fspath(path))
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if not os.path.isabs(path):
        path = os.path.join(os.getcwd(), path)
    pending = path.split("/")[::-1]
    resolved, links = "/", 0
    while pending:
        part = pending.pop()
        if part in ("", "."):
            continue
        if part == "..":
            resolved = os.path.dirname(resolved)
            continue
        candidate = os.path.join(resolved, part)
        try:
            info = os.lstat(candidate)
        except FileNotFoundError:
            return os.path.normpath(os.path.join(candidate, *pending[::-1]))
        if not stat.S_ISLNK(info.st_mode):
            resolved = candidate
            continue
        links += 1
        if links > _MAX_LINKS:
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
        _may_follow(candidate, info, resolved)
        target = os.readlink(candidate)
        if target.startswith("/"):
            resolved = "/"
        pending.extend(target.split("/")[::-1])
    return resolved


def _access(path, mode):
    if os.access in os.supports_effective_ids:
        return os.access(path, mode, effective_ids=True)
    return os.access(path, mode)


def _require_writable(path):
    if not _access(path, os.W_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)


def _target(path):
    """The file to write for ``path``, its stat (None if it is new) and whether to write it
    directly rather than replace it: anything but a regular file, and what a link that only the
    kernel can follow names (/proc/self/fd/1 of a pipe: its target is no path)."""
    resolved = output_path(path)
    try:
        info = os.stat(resolved)
    except FileNotFoundError:
        try:
            info = os.stat(path)
        except OSError:
            return resolved, None, False
        return os.fspath(path), info, True
    return resolved, info, not stat.S_ISREG(info.st_mode)


def check_replaceable(path):
    """Raise the OSError that ``open_atomically(path)`` would meet before it writes anything: a
    link it does not follow, a file this user may not open for writing, a directory in which it
    cannot make its temporary file; return the file it would write (``output_path``)."""
    path, info, direct = _target(path)
    if info is not None:
        _require_writable(path)
        if direct:
            return path
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), directory)
    if not _access(directory, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), directory)
    return path


def _temporary_name(directory, name):
    """A hidden name beside ``name`` that fits wherever ``name`` fits: the name is cut short for it."""
    try:
        longest = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    stem = os.fsencode(name)[:max(longest - _TEMPORARY_EXTRA, 1)]
    return os.fsdecode(b"." + stem + b"." + secrets.token_hex(4).encode() + b".tmp")


def _take_over(descriptor, old):
    """Give the new file the old one's owner, where this process may, and its permissions."""
    try:
        os.fchown(descriptor, old.st_uid, old.st_gid)
    except OSError:
        try:
            os.fchown(descriptor, -1, old.st_gid)  # a group this user belongs to
        except OSError:
            pass
    os.fchmod(descriptor, stat.S_IMODE(old.st_mode) & 0o777)


def _copy_into(temporary, path):
    """Write the complete temporary file over ``path`` in place, for a file with other hard links."""
    with open(temporary, "rb") as source:
        descriptor = os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC)
        with open(descriptor, "wb") as target:
            shutil.copyfileobj(source, target, 1 << 20)


@contextmanager
def open_atomically(path, binary=False):
    """A stream onto ``path`` that replaces it only once the block completes without error.

    Regular files (and new paths) are written under a temporary name beside them and renamed
    at the end; anything else (a terminal, a pipe, /dev/null) is written directly. Symbolic
    links are followed as ``open(path, "w")`` follows them, save one that another user owns in a
    sticky, world-writable directory such as /tmp (PermissionError; see ``output_path``).

    A file replaced keeps its permissions, and its owner and group where this process may set
    them; one that this user may not open for writing is refused (PermissionError), as a shell's
    redirection refuses it. A file with other hard links is written in place, from the complete
    temporary file, so that every link sees the new content.
    """
    path, old, direct = _target(path)
    mode = "wb" if binary else "w"
    if direct:
        with open(path, mode, **({} if binary else {"encoding": "utf-8"})) as stream:
            yield stream
        return
    if old is not None:
        _require_writable(path)
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, _temporary_name(directory, name))
    made = True  # the temporary name is ours from here, unless another file holds it
    try:
        # Private until it takes the old file's permissions, so no one opens it in between. Inside
        # the cleanup's reach: a signal just as the file is made (workers stopped together) removes it.
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                                 0o666 if old is None else 0o600)
        except FileExistsError:
            made = False
            raise
        try:
            if old is not None:
                _take_over(descriptor, old)
            stream = open(descriptor, mode, **({} if binary else {"encoding": "utf-8", "newline": "\n"}))
        except BaseException:
            os.close(descriptor)
            raise
        with stream:
            yield stream
        if old is not None and old.st_nlink > 1:
            _copy_into(temporary, path)
            os.unlink(temporary)
        else:
            os.replace(temporary, path)
    except BaseException:
        if made:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
        raise


from . import parquet as _parquet  # noqa: E402,F401  registers "parquet"; pyarrow is imported only to write
