"""General-perturbation element sets read from TLE and CCSDS OMM files: ``read``.

The maintained ``sgp4`` package parses and initialises every element set (``Satrec.twoline2rv``
for a TLE, ``sgp4.omm.initialize`` for an OMM's fields); this module finds the records, checks
what that package leaves unchecked (checksums, the epoch's day of year, the mean-element
theory, mandatory OMM keys) and names each record by its file and line.
"""

import csv
import dataclasses
import io
import json
import math
import os
import re
import warnings
import xml.etree.ElementTree as ElementTree
from typing import Optional, Tuple

import numpy as np
from sgp4 import omm as _omm
from sgp4.alpha5 import from_alpha5, to_alpha5
from sgp4.api import WGS72, Satrec
from sgp4.io import compute_checksum
from sgp4.io import twoline2rv as _check_tle_format
from sgp4.earth_gravity import wgs72 as _wgs72_constants

from ..epochs import Epoch

__all__ = ["Catalogue", "ChecksumWarning", "Entry", "GPFormatError", "SkippedRecord", "read"]

# The keys sgp4.omm.initialize reads, all mandatory in an OMM carrying SGP4 elements.
OMM_KEYS = ("OBJECT_ID", "EPOCH", "MEAN_MOTION", "ECCENTRICITY", "INCLINATION", "RA_OF_ASC_NODE",
            "ARG_OF_PERICENTER", "MEAN_ANOMALY", "NORAD_CAT_ID", "BSTAR", "MEAN_MOTION_DOT", "MEAN_MOTION_DDOT")
_OMM_DEFAULTS = {"CLASSIFICATION_TYPE": "U", "EPHEMERIS_TYPE": "0", "ELEMENT_SET_NO": "999", "REV_AT_EPOCH": "0"}
_THEORIES = ("SGP4", "SGP4-XP", "SGP/SGP4")
_RADIANS = math.pi / 180.0
_MINUTES_PER_DAY = 1440.0


class GPFormatError(ValueError):
    """A record that cannot be read: ``source`` (file or "<text>"), ``line`` (1-based, of the
    record's first line) and the reason as the message."""

    def __init__(self, message, source=None, line=None):
        super().__init__(message)
        self.source, self.line = source, line

    def __reduce__(self):
        return type(self), (self.args[0], self.source, self.line)


class ChecksumWarning(UserWarning):
    """A TLE line whose checksum is wrong, read anyway because ``strict=False``."""


@dataclasses.dataclass(frozen=True)
class SkippedRecord:
    """A record ``read(..., on_error="skip")`` left out: where it starts and why."""

    source: str
    line: int
    reason: str


@dataclasses.dataclass(frozen=True, eq=False)
class Entry:
    """One element set: its ids, its epoch (UTC) and the SGP4 mean elements as given.

    ``catalog_number`` is the integer (Alpha-5 decoded), ``satnum`` the five characters of the
    TLE (Alpha-5 above 99999), ``international_designator`` as in the record ("1998-067A" style
    for an OMM, "98067A" for a TLE), ``name`` the title line or OBJECT_NAME (None when absent).
    Angles are degrees, ``mean_motion`` revolutions a day (Kozai's, as published),
    ``mean_motion_dot`` rev/day² / 2 and ``mean_motion_ddot`` rev/day³ / 6 as in the TLE, ``bstar``
    per Earth radius. ``source`` and ``line`` say where it was read. ``satrec()`` is the
    ``sgp4.api.Satrec`` (initialised with WGS72, as the element sets are fitted).
    """

    catalog_number: int
    satnum: str
    international_designator: str
    name: Optional[str]
    epoch: Epoch
    mean_motion: float
    eccentricity: float
    inclination: float
    raan: float
    argument_of_perigee: float
    mean_anomaly: float
    bstar: float
    mean_motion_dot: float
    mean_motion_ddot: float
    source: str
    line: int
    record: Tuple  # ("tle", line1, line2) or ("omm", fields): what rebuilds the Satrec bit for bit

    @property
    def id(self):
        """The catalogue number as text, for file names and tables."""
        return str(self.catalog_number)

    def satrec(self):
        satrec = _satrec(self.record)
        return satrec

    def tle_lines(self):
        """The two TLE lines of this entry (a TLE's own lines; an OMM's elements written as a TLE)."""
        if self.record[0] == "tle":
            return self.record[1], self.record[2]
        from sgp4.exporter import export_tle

        return export_tle(self.satrec())

    @property
    def cospar_id(self):
        """The international designator as CCSDS writes OBJECT_ID ("1998-067A"), or None."""
        text = self.international_designator.replace(" ", "")
        if re.fullmatch(r"\d{4}-\d{3}[A-Z]{1,3}", text):
            return text
        if re.fullmatch(r"\d{5}[A-Z]{1,3}", text):
            year = int(text[:2])
            return f"{year + (2000 if year < 57 else 1900)}-{text[2:5]}{text[5:]}"
        return None

    def where(self):
        return f"{self.source}:{self.line}"

    def __repr__(self):
        name = f" {self.name!r}" if self.name else ""
        return f"Entry({self.catalog_number}{name}, epoch {self.epoch.iso(3)} UTC)"


def _satrec(record):
    if record[0] == "tle":
        return Satrec.twoline2rv(record[1], record[2], WGS72)
    satrec = Satrec()
    _omm.initialize(satrec, dict(record[1]), WGS72)
    return satrec


def _entry(record, name, source, line):
    """The Entry of a record, or GPFormatError naming it; the Satrec must initialise cleanly."""
    try:
        satrec = _satrec(record)
    except (ValueError, TypeError, ArithmeticError) as exc:
        raise GPFormatError(f"{source}:{line}: the sgp4 package cannot read the elements: {exc}", source,
                            line) from None
    if satrec.error:
        from .propagation import error_text

        raise GPFormatError(f"{source}:{line}: the elements do not initialise SGP4: {error_text(satrec.error)}",
                            source, line)
    try:
        epoch = Epoch((satrec.jdsatepoch, satrec.jdsatepochF), "UTC", name="epoch")
    except ValueError as exc:  # before 1960, where UTC has no leap-second table
        raise GPFormatError(f"{source}:{line}: the epoch cannot be placed: {exc}", source, line) from None
    if record[0] == "tle":
        line1 = record[1]
        satnum, designator = line1[2:7], line1[9:17].strip()
        number = from_alpha5(satnum.replace(" ", "0"))
        dot, ddot = satrec.ndot * (_MINUTES_PER_DAY ** 2) / (2 * math.pi), satrec.nddot * (
            _MINUTES_PER_DAY ** 3) / (2 * math.pi)
    else:
        fields = dict(record[1])
        number = satrec.satnum
        satnum = to_alpha5(number) if number <= 339999 else str(number)
        designator = fields["OBJECT_ID"].strip()
        name = name or (fields.get("OBJECT_NAME") or "").strip() or None
        dot, ddot = float(fields["MEAN_MOTION_DOT"]), float(fields["MEAN_MOTION_DDOT"])
    return Entry(number, satnum, designator, name, epoch, satrec.no_kozai * _MINUTES_PER_DAY / (2 * math.pi),
                 satrec.ecco, math.degrees(satrec.inclo), math.degrees(satrec.nodeo), math.degrees(satrec.argpo),
                 math.degrees(satrec.mo), satrec.bstar, dot, ddot, source, line, record)


class Catalogue:
    """The entries of a GP file in file order, a sequence of ``Entry``; ``skipped`` lists the
    records ``on_error="skip"`` left out (``SkippedRecord``). ``ids``, ``names``, ``epochs`` (an
    Epoch array, UTC) and ``elements`` (an (n, 6) array: mean motion rev/day, e, i, raan, argp,
    M in degrees) and ``bstar`` cover every entry; ``select(numbers)`` keeps those catalogue numbers."""

    def __init__(self, entries, skipped=(), source="<entries>"):
        self.entries, self.skipped, self.source = tuple(entries), tuple(skipped), source

    def __len__(self):
        return len(self.entries)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return Catalogue(self.entries[index], (), self.source)
        return self.entries[index]

    def __iter__(self):
        return iter(self.entries)

    def __repr__(self):
        skipped = f", {len(self.skipped)} skipped" if self.skipped else ""
        return f"Catalogue({len(self)} entries from {self.source}{skipped})"

    @property
    def ids(self):
        return [entry.catalog_number for entry in self.entries]

    @property
    def names(self):
        return [entry.name for entry in self.entries]

    @property
    def epochs(self):
        return Epoch._of(np.array([e.epoch.jd1 for e in self.entries], dtype=np.float64),
                         np.array([e.epoch.jd2 for e in self.entries], dtype=np.float64), "UTC")

    @property
    def elements(self):
        return np.array([(e.mean_motion, e.eccentricity, e.inclination, e.raan, e.argument_of_perigee,
                          e.mean_anomaly) for e in self.entries]).reshape(-1, 6)

    @property
    def bstar(self):
        return np.array([e.bstar for e in self.entries])

    def select(self, numbers):
        wanted = set(int(n) for n in numbers)
        return Catalogue([e for e in self.entries if e.catalog_number in wanted], (), self.source)


# --- finding the records ----------------------------------------------------------------------

def _tle_records(lines, source, strict):
    """(first line number, title or None, (line1, line2)) of each TLE, or GPFormatError."""
    pending_title = None
    i = 0
    while i < len(lines):
        number, text = i + 1, lines[i].rstrip("\r\n").rstrip()
        if not text.strip() or text.startswith("#"):  # blank lines and comments, as in Vallado's test file
            i += 1
            continue
        following = lines[i + 1].lstrip() if i + 1 < len(lines) else ""
        if text.startswith("1 ") and (len(text) >= 64 or following.startswith("2 ")):
            first = number - 1 if pending_title is not None else number
            title = pending_title[1] if pending_title is not None else None
            pending_title = None
            second = lines[i + 1].rstrip("\r\n").rstrip() if i + 1 < len(lines) else ""
            yield first, title, (text, second, number)
            i += 2
            continue
        if text.startswith("2 "):
            yield number, None, GPFormatError(f"{source}:{number}: line 2 of a TLE without its line 1", source,
                                              number)
            i += 1
            continue
        if pending_title is not None:  # two titles running: the first names no element set
            yield pending_title[0], None, GPFormatError(
                f"{source}:{pending_title[0]}: {pending_title[1]!r} is neither a TLE line nor followed by one",
                source, pending_title[0])
        title = text[2:].strip() if text.startswith("0 ") else text.strip()
        pending_title = (number, title)
        i += 1
    if pending_title is not None:
        yield pending_title[0], None, GPFormatError(
            f"{source}:{pending_title[0]}: {pending_title[1]!r} is neither a TLE line nor followed by one", source,
            pending_title[0])


def _check_tle(line1, line2, number, source, strict):
    for k, text in ((0, line1), (1, line2)):
        where = f"{source}:{number + k}"
        if len(text) < 69:
            raise GPFormatError(f"{where}: TLE line {k + 1} has {len(text)} characters, not 69", source, number + k)
        if not text[68].isdigit():
            raise GPFormatError(f"{where}: TLE line {k + 1} ends in {text[68]!r}, not a checksum digit", source,
                                number + k)
        computed = compute_checksum(text)
        if int(text[68]) != computed:
            message = f"{where}: TLE line {k + 1} gives the checksum {text[68]} but sums to {computed}"
            if strict:
                raise GPFormatError(message + " (strict=False reads it with a warning)", source, number + k)
            warnings.warn(message, ChecksumWarning, stacklevel=4)
    try:
        # The sgp4 package's own reading of the fields; it may fail on them in any way (a mean
        # motion of 0 divides by it), and each is this record's error.
        _check_tle_format(line1, line2, _wgs72_constants)
    except Exception as exc:  # noqa: BLE001
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise GPFormatError(f"{source}:{number}: not a valid TLE: {reason}", source, number) from None
    try:
        mean_motion = float(line2[52:63])
    except ValueError:
        mean_motion = math.nan
    if not mean_motion > 0.0:
        raise GPFormatError(f"{source}:{number + 1}: the mean motion {line2[52:63].strip()!r} is not a positive "
                            f"number of revolutions a day", source, number + 1)
    try:
        days = float(line1[20:32])
    except ValueError:
        raise GPFormatError(f"{source}:{number}: the epoch field {line1[18:32]!r} is not a number", source,
                            number) from None
    year = int(line1[18:20])
    year += 2000 if year < 57 else 1900
    length = 366 if (year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)) else 365
    if not 1.0 <= days < length + 1.0:
        raise GPFormatError(f"{source}:{number}: the epoch's day of year {days!r} lies outside 1 to {length + 1} "
                            f"(exclusive) of {year}", source, number)


def _omm_fields_kvn(text):
    """The segments (first line, fields) of an OMM in keyword = value notation."""
    segments, fields, first = [], {}, None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("COMMENT"):
            continue
        if "=" not in line:
            if line.endswith(("_START", "_STOP")):
                continue
            raise GPFormatError(f"line {number}: expected KEY = VALUE, got {line[:40]!r}", None, number)
        key, value = (part.strip() for part in line.split("=", 1))
        if key == "CCSDS_OMM_VERS" and fields:
            segments.append((first, fields))
            fields = {}
        if first is None or not fields:
            first = number
        if key == "EPOCH" and "EPOCH" in fields:  # a second message without its header
            segments.append((first, fields))
            fields, first = {k: v for k, v in fields.items() if k in ("CCSDS_OMM_VERS",)}, number
        fields[key] = value.split("[")[0].strip() if value.endswith("]") else value
    if fields:
        segments.append((first, fields))
    return segments


def _line_of(text, marker, start):
    position = text.find(marker, start)
    return (text.count("\n", 0, position) + 1, position + 1) if position >= 0 else (None, start)


def _omm_segments(text, kind):
    if kind == "json":
        data = json.loads(text)
        data = [data] if isinstance(data, dict) else data
        if not isinstance(data, list) or not all(isinstance(d, dict) for d in data):
            raise GPFormatError("JSON OMM must be an object or a list of objects", None, 1)
        out, start = [], 0
        for fields in data:
            line, start = _line_of(text, "{", start)
            out.append((line or 1, {k: (str(v) if v is not None else None) for k, v in fields.items()}))
        return out
    if kind == "xml":
        try:
            segments = list(_omm.parse_xml(io.StringIO(text)))
        except (ElementTree.ParseError, AttributeError) as exc:
            raise GPFormatError(f"not a readable OMM XML: {exc}", None, getattr(exc, "position", (1,))[0]) from None
        out, start = [], 0
        for fields in segments:
            line, start = _line_of(text, "<segment", start)
            out.append((line or 1, fields))
        return out
    if kind == "csv":
        reader = _omm.parse_csv(io.StringIO(text, newline=""))
        return [(reader.line_num, dict(row)) for row in reader]
    return _omm_fields_kvn(text)


def _check_omm(fields, source, line):
    theory = (fields.get("MEAN_ELEMENT_THEORY") or "SGP4").strip().upper()
    if theory not in _THEORIES:
        raise GPFormatError(f"{source}:{line}: MEAN_ELEMENT_THEORY {theory!r} is not SGP4's (SGP4 or SGP4-XP); "
                            f"its mean elements are not for SGP4", source, line)
    missing = [key for key in OMM_KEYS if not (fields.get(key) or "").strip()]
    if missing:
        raise GPFormatError(f"{source}:{line}: the OMM lacks the mandatory key{'s' if len(missing) > 1 else ''} "
                            f"{', '.join(missing)}", source, line)
    filled = dict(_OMM_DEFAULTS)
    filled.update({k: v.strip() for k, v in fields.items() if isinstance(v, str) and v.strip()})
    epoch = filled["EPOCH"].rstrip("Z")
    if "." not in epoch:
        epoch += ".0"
    filled["EPOCH"] = epoch
    for key in OMM_KEYS[2:]:
        try:
            value = float(filled[key])
        except ValueError:
            raise GPFormatError(f"{source}:{line}: {key} = {filled[key]!r} is not a number", source, line) from None
        if not math.isfinite(value):
            raise GPFormatError(f"{source}:{line}: {key} = {filled[key]!r} is not finite", source, line)
    for key in ("NORAD_CAT_ID", "EPHEMERIS_TYPE", "ELEMENT_SET_NO", "REV_AT_EPOCH"):
        text = filled[key]
        if not (text.isdigit() and len(text) <= 9):
            raise GPFormatError(f"{source}:{line}: {key} = {text!r} is not a whole number from 0 to 999999999",
                                source, line)
    if not (len(filled["CLASSIFICATION_TYPE"]) == 1 and filled["CLASSIFICATION_TYPE"].isalpha()):
        raise GPFormatError(f"{source}:{line}: CLASSIFICATION_TYPE = {filled['CLASSIFICATION_TYPE']!r} is not one "
                            f"letter (U, C or S)", source, line)
    if not float(filled["MEAN_MOTION"]) > 0.0:
        raise GPFormatError(f"{source}:{line}: MEAN_MOTION = {filled['MEAN_MOTION']!r} is not a positive number of "
                            f"revolutions a day", source, line)
    try:
        Epoch(epoch, "UTC", name="EPOCH")
        import datetime

        datetime.datetime.strptime(epoch, "%Y-%m-%dT%H:%M:%S.%f")
    except ValueError as exc:
        raise GPFormatError(f"{source}:{line}: EPOCH = {fields['EPOCH']!r} is not a valid date: {exc}", source,
                            line) from None
    return tuple(sorted(filled.items()))


def _kind(text, path):
    extension = os.path.splitext(path or "")[1].lower()
    stripped = text.lstrip("\ufeff \t\r\n")
    if extension == ".json" or stripped.startswith(("[", "{")):
        return "json"
    if extension == ".xml" or stripped.startswith("<"):
        return "xml"
    if extension == ".csv" or stripped.upper().startswith(("OBJECT_NAME,", "CCSDS_OMM_VERS,", "NORAD_CAT_ID,")):
        return "csv"
    if extension in (".omm", ".kvn") or stripped.startswith("CCSDS_OMM_VERS"):
        return "kvn"
    return "tle"


def _is_text(value):
    """Whether a string is a file's content rather than its path."""
    return "\n" in value or value.lstrip().startswith(("1 ", "2 ", "<", "{", "[", "CCSDS_OMM"))


def read(path_or_text, *, strict=True, on_error="raise", format=None):
    """The ``Catalogue`` of a TLE file (two- or three-line, titles with or without "0 ") or of an
    OMM in KVN, XML, JSON or CSV, given as a path or as the text itself (text holding a newline,
    or a TLE line, is text).

    The format follows ``format`` ("tle", "kvn", "xml", "json", "csv"), else the extension, else
    the content. Every TLE line's checksum is checked: a wrong one is a ``GPFormatError`` naming
    the line, or with ``strict=False`` a ``ChecksumWarning`` and the record read. A record that
    cannot be read (a malformed line, an epoch out of range, a missing OMM key, a
    MEAN_ELEMENT_THEORY other than SGP4, elements SGP4 cannot initialise) is a ``GPFormatError``
    naming its file and line and nothing is returned, or with ``on_error="skip"`` it is left out
    and listed in ``catalogue.skipped``.
    """
    if on_error not in ("raise", "skip"):
        raise ValueError(f"on_error must be 'raise' or 'skip', got {on_error!r}")
    if isinstance(path_or_text, os.PathLike) or (isinstance(path_or_text, str) and not _is_text(path_or_text)):
        path = os.fspath(path_or_text)
        with open(path, "rb") as stream:
            data = stream.read()
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError as exc:
            line = data.count(b"\n", 0, exc.start) + 1
            raise GPFormatError(f"{path}:{line}: not UTF-8 text", path, line) from None
        source = path
    elif isinstance(path_or_text, str):
        text, source, path = path_or_text, "<text>", None
    else:
        raise TypeError(f"read takes a path or the text of a file, got {type(path_or_text).__name__}")
    kind = (format or _kind(text, path)).lower()
    if kind not in ("tle", "kvn", "xml", "json", "csv"):
        raise ValueError(f"format must be one of 'tle', 'kvn', 'xml', 'json', 'csv', got {format!r}")
    entries, skipped = [], []

    def failed(error):
        if on_error == "raise":
            raise error
        skipped.append(SkippedRecord(source, error.line or 0, str(error)))

    if kind == "tle":
        for first, title, record in _tle_records(text.splitlines(), source, strict):
            if isinstance(record, GPFormatError):
                failed(record)
                continue
            line1, line2, number = record
            try:
                _check_tle(line1, line2, number, source, strict)
                entries.append(_entry(("tle", line1[:69], line2[:69]), title, source, first))
            except GPFormatError as error:
                failed(error)
    else:
        try:
            segments = _omm_segments(text, kind)
        except GPFormatError as error:
            raise GPFormatError(f"{source}:{error.line}: {error}", source, error.line) from None
        except ValueError as exc:  # JSON
            raise GPFormatError(f"{source}: not readable as OMM {kind.upper()}: {exc}", source,
                                getattr(exc, "lineno", None)) from None
        for line, fields in segments:
            try:
                entries.append(_entry(("omm", _check_omm(fields, source, line)), None, source, line))
            except GPFormatError as error:
                failed(error)
    if not entries and not skipped:
        raise GPFormatError(f"{source} holds no element set", source, None)
    return Catalogue(entries, skipped, source)
