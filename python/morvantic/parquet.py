"""Ephemerides as Apache Parquet, one row a state, for pandas, polars, DuckDB, Spark and pyarrow.

Columns: ``id`` (the satellite: a string, or the satellite's index where a fleet has no ids),
``t`` (seconds since the start, the exact time axis), ``utc`` (timestamp[ns, UTC], null where UTC
does not reach: before 1960), ``jd1`` and ``jd2`` (the epoch as a two-part Julian date in the
file's time scale, whole days and a fraction within half a day), and ``x y z`` (m) ``vx vy vz``
(m/s) in the file's frame, then, for trajectories with a covariance, its upper triangle
``cov_00`` ... ``cov_55`` (m^2, m^2/s, m^2/s^2) in ``.covariance_frame``. Each column's unit is in its field metadata, and the file's key-value
metadata records ``morvantic.method``, ``.tol``, ``.step`` (the step the integrator used),
``.frame``, ``.time_scale`` (of ``jd1`` and ``jd2``), ``.start``, ``.every``, ``.force_model`` and
``.version``, all as text, with ``.options`` (JSON) where the caller gave options and the
format's writer adds ``.object_name``.

The format's entry in ``morvantic.formats.FORMATS`` writes one ephemeris;
``write_trajectories`` writes many trajectories into one file (``morvantic.distributed``
writes a file of each chunk of a fleet). pyarrow is imported only when a file is written:
``pip install 'morvantic[parquet]'``.

>>> import io, morvantic, pandas
>>> trajectory = morvantic.propagate([6778137.0, 0.0, 0.0, 0.0, 7668.56, 0.0], 2460000.0, duration=120.0, every=60.0)
>>> buffer = io.BytesIO()
>>> write_trajectories(buffer, [trajectory], ["leo"], tol=1e-9)  # rows written
3
>>> frame = pandas.read_parquet(io.BytesIO(buffer.getvalue()))
>>> frame[["id", "t", "jd1", "jd2"]].values.tolist()  # a JD in TT, the scale of a numeric start
[['leo', 0.0, 2460000.0, 0.0], ['leo', 60.0, 2460000.0, 0.0006944444444444445], ['leo', 120.0, 2460000.0, 0.001388888888888889]]
>>> str(frame.utc[1])
'2023-02-24 11:59:50.816000+00:00'
"""

import functools
import io
import json

import numpy as np

from .constants import EARTH_J2, EARTH_MU, EARTH_RADIUS, SECONDS_PER_DAY
from .epochs import Epoch, scale_name
from .formats import Ephemeris, Format, register_format
from .frames import earth_orientation_description, frame_name

__all__ = ["COLUMNS", "FORMAT", "pyarrow_modules", "write_parquet", "write_trajectories"]

COLUMNS = ("id", "t", "utc", "jd1", "jd2", "x", "y", "z", "vx", "vy", "vz")
_UNITS = {"t": "s", "utc": "UTC", "jd1": "d", "jd2": "d", "x": "m", "y": "m", "z": "m", "vx": "m/s", "vy": "m/s",
          "vz": "m/s"}
# Scales whose seconds are TAI's: in each, an epoch plus t seconds is linear in t between leap seconds.
_TAI_SECONDS = ("TT", "TAI", "GPS", "UTC")
_ROWS_PER_GROUP = 1 << 19  # about 40 MB a row group in the file, and twice that in memory while it is written
# The states are distinct doubles that a dictionary only slows down; the grid columns repeat.
_DICTIONARY = ("id",)
_GRID = ("t", "utc", "jd1", "jd2")
_STATES = COLUMNS[5:]


def pyarrow_modules():
    """(pyarrow, pyarrow.parquet), or ImportError naming the extra that installs them."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise ImportError("Parquet files need pyarrow: pip install 'morvantic[parquet]' (or pip install pyarrow)") \
            from None
    return pyarrow, pyarrow.parquet


def _nanoseconds(epochs):
    """UTC of ``epochs`` as int64 nanoseconds since 1970 and a mask of the valid ones (UTC starts
    in 1960; numpy's nanoseconds end in 2262)."""
    try:
        return np.atleast_1d(np.asarray(epochs.datetime64).astype(np.int64)), None
    except ValueError:
        pass
    values = np.zeros(epochs.shape, dtype=np.int64)
    valid = np.zeros(epochs.shape, dtype=bool)
    for k in range(len(values)):
        try:
            values[k] = np.asarray(epochs[k].datetime64).astype(np.int64)
            valid[k] = True
        except ValueError:
            pass
    return values, valid


@functools.lru_cache(maxsize=64)
def _linear_start(jd1, jd2, own, scale, last):
    """(UTC nanoseconds, jd1, jd2 in ``scale``) of the start when ``start + t`` is linear in t up to
    ``last`` seconds in both scales, else None; a fleet's satellites share one."""
    if own not in _TAI_SECONDS or scale not in _TAI_SECONDS:
        return None
    start = Epoch._of(np.float64(jd1), np.float64(jd2), own)
    try:
        ends = np.asarray((start + np.array([0.0, last])).datetime64).astype(np.int64)
    except ValueError:  # UTC does not reach, or not numpy's nanoseconds
        return None
    if abs(int(ends[1] - ends[0]) - round(last * 1e9)) > 1:  # a leap second in the span
        return None
    written = start.to(scale)
    return int(ends[0]), float(written.jd1), float(written.jd2)


def epoch_columns(epoch, t, scale):
    """(utc nanoseconds, their validity mask or None, jd1, jd2 in ``scale``) of ``epoch + t``.

    Where both scales count TAI's seconds and no leap second falls in the span, the columns are
    the start's plus ``t`` (the timestamps to the nanosecond, the Julian dates to picoseconds),
    which costs a few operations a point; elsewhere each epoch is converted on its own."""
    t = np.asarray(t, dtype=np.float64)
    linear = _linear_start(float(epoch.jd1), float(epoch.jd2), epoch.scale, scale, float(t[-1])) if len(t) else None
    if linear is not None:
        utc0, jd1, jd2 = linear
        days = jd2 + t / SECONDS_PER_DAY
        whole = np.round(days)
        return utc0 + np.rint(t * 1e9).astype(np.int64), None, jd1 + whole, days - whole
    epochs = epoch + t
    written = epochs.to(scale)
    utc, valid = _nanoseconds(epochs)
    return (utc, valid, np.atleast_1d(np.asarray(written.jd1, dtype=np.float64)),
            np.atleast_1d(np.asarray(written.jd2, dtype=np.float64)))


def _unit(name):
    if name.startswith("cov_"):  # cov_ij: m^2, m^2/s or m^2/s^2 by the velocities among i and j
        return ("m^2", "m^2/s", "m^2/s^2")[(int(name[4]) >= 3) + (int(name[5]) >= 3)]
    return _UNITS.get(name)


def _schema(pa, id_type, metadata, covariance=False):
    from .covariance import COVARIANCE_COLUMNS

    types = {"id": id_type, "utc": pa.timestamp("ns", tz="UTC")}
    fields = [pa.field(name, types.get(name, pa.float64()), nullable=name in ("id", "utc"),
                      metadata={"unit": _unit(name)} if _unit(name) else None)
              for name in COLUMNS + (COVARIANCE_COLUMNS if covariance else ())]
    return pa.schema(fields, metadata={key.encode(): value.encode() for key, value in metadata.items()})


def _id_type(pa, ids):
    if all(isinstance(value, str) for value in ids):
        return pa.string()
    if all(isinstance(value, (int, np.integer)) and not isinstance(value, bool) for value in ids):
        return pa.int64()
    raise TypeError("ids must be all strings or all integers")


def _batch(pa, schema, ids, counts, t, utc, valid, jd1, jd2, states):
    """One record batch: ``ids[k]`` repeated ``counts[k]`` times beside the other columns."""
    id_type = schema.field("id").type
    if len(ids) == 1:
        column = pa.array([ids[0]], type=id_type) if ids[0] is not None else pa.nulls(1, id_type)
        column = column.take(pa.array(np.zeros(len(t), dtype=np.int32))) if len(t) != 1 else column
    else:
        dictionary = pa.array(list(ids), type=id_type)
        column = dictionary.take(pa.array(np.repeat(np.arange(len(ids), dtype=np.int32), counts)))
    utc_column = pa.array(utc, type=pa.int64(), mask=None if valid is None else ~valid).cast(schema.field("utc").type)
    columns = [column, pa.array(t), utc_column, pa.array(jd1), pa.array(jd2)] + [pa.array(x) for x in states]
    return pa.record_batch(columns, schema=schema)


def file_metadata(method, step, tol, frame, scale, start, every, options=None, forces=None):
    """The file's key-value metadata, as text; ``start`` None where the satellites start at
    epochs of their own, ``forces`` a trajectory's ``metadata`` (its force model), or None for
    the library's own."""
    from . import __version__

    if start is None:
        start_text = "each satellite's own: the epoch of its row with t = 0"
    else:
        first = start.to(scale)
        try:
            start_text = f"{first.iso(9)} {scale}"
        except ValueError:  # no calendar date: the Julian date alone
            start_text = f"JD {float(first.jd1)!r} + {float(first.jd2)!r} {scale}"
    metadata = {"method": method, "tol": "" if tol is None else repr(float(tol)),
                "step": "" if step is None else repr(float(step)), "frame": frame, "time_scale": scale,
                "start": start_text, "every": repr(float(every or 0.0)),
                "earth_orientation": earth_orientation_description(),
                "force_model": (f"point mass and J2 about the z axis: mu {EARTH_MU!r} m^3/s^2, J2 {EARTH_J2!r}, "
                                f"equatorial radius {EARTH_RADIUS!r} m" if forces is None else
                                json.dumps({k: v for k, v in forces.items() if k != "method"}, default=str)),
                "version": __version__}
    if options:
        metadata["options"] = json.dumps(options, default=str)
    return {"morvantic." + key: value for key, value in metadata.items()}


def _writer(pq, where, schema, grid):
    # The states' doubles do not compress, and their statistics serve no filter: both only cost time.
    return pq.ParquetWriter(where, schema, use_dictionary=list(_DICTIONARY + (_GRID if grid else ())),
                            compression={name: "none" if name in _STATES or name.startswith("cov_") else "snappy"
                                         for name in schema.names},
                            write_statistics=["id", "t", "utc"])


def write_trajectories(where, trajectories, ids=None, *, frame="GCRF", time_system=None, tol=None, every=None,
                       options=None, start=None, covariance_frame=None):
    """Write ``trajectories`` into one Parquet file, satellite after satellite.

    ``where`` is a path or a binary file object. ``ids`` names each trajectory (strings or
    integers; default: its position). The states are written in ``frame``, the Julian dates in
    ``time_system`` (default: the first trajectory's scale). ``tol``, ``every`` and ``options``
    only go into the metadata. ``start``, an Epoch, is every trajectory's ``epoch`` where the
    caller knows they share one (a fleet's), which saves forming it for each. Trajectories with a
    covariance add its columns in ``covariance_frame`` (default: ``frame``). Returns the number
    of rows written.
    """
    pa, pq = pyarrow_modules()
    trajectories = list(trajectories)
    if not trajectories:
        raise ValueError("write_trajectories needs at least one trajectory")
    ids = list(range(len(trajectories))) if ids is None else list(ids)
    if len(ids) != len(trajectories):
        raise ValueError(f"ids: got {len(ids)} for {len(trajectories)} trajectories")
    frame = frame_name(frame)
    first = trajectories[0]
    shared = start
    start = first.epoch if shared is None else shared
    scale = start.scale if time_system is None else scale_name(time_system, "time_system")
    if shared is None and len({(float(t.epoch.jd1), float(t.epoch.jd2), t.epoch.scale) for t in trajectories}) > 1:
        start = None  # epochs of their own
    metadata = file_metadata(first.method, first.step, tol, frame, scale, start, every, options, first.metadata)
    covariance_frame = frame if covariance_frame is None else frame_name(covariance_frame, "covariance_frame")
    covariance = _with_covariance(trajectories, metadata, covariance_frame)
    schema = _schema(pa, _id_type(pa, ids), metadata, covariance)
    rows = 0
    with _writer(pq, where, schema, grid=every is not None) as writer:
        pending, held = [], 0
        for name, trajectory in zip(ids, trajectories):
            epoch = trajectory.epoch if shared is None else shared
            # The trajectory's own arrays as they are, or through the frame conversion in chunks.
            pieces = [(trajectory.t, trajectory.y)] if frame == "GCRF" and not covariance else \
                [(t, y) for t, _, y in Ephemeris(trajectory).chunks(frame=frame)]
            for t, y in pieces:
                if covariance:
                    y = _and_covariance(Ephemeris(trajectory), t, y, covariance_frame)
                pending.append((name, t, y, epoch_columns(epoch, t, scale)))
                held += len(t)
                if held >= _ROWS_PER_GROUP:
                    rows += _flush(pa, writer, schema, pending)
                    pending, held = [], 0
        if pending:
            rows += _flush(pa, writer, schema, pending)
    return rows


def _flush(pa, writer, schema, pending):
    names = [name for name, _, _, _ in pending]
    counts = [len(t) for _, t, _, _ in pending]
    join = (lambda arrays: np.ascontiguousarray(arrays[0])) if len(pending) == 1 else np.concatenate
    t = join([t for _, t, _, _ in pending])
    states = [join([y[:, k] for _, _, y, _ in pending]) for k in range(pending[0][2].shape[1])]  # column by column
    utc, jd1, jd2 = (join([columns[k] for _, _, _, columns in pending]) for k in (0, 2, 3))
    masks = [columns[1] for _, _, _, columns in pending]
    valid = None
    if any(mask is not None for mask in masks):
        valid = np.concatenate([np.ones(count, dtype=bool) if mask is None else mask
                                for mask, count in zip(masks, counts)])
    if len(set(names)) == 1 and len(names) > 1:
        names, counts = names[:1], [sum(counts)]
    batch = _batch(pa, schema, names, counts, t, utc, valid, jd1, jd2, states)
    writer.write_batch(batch)  # one row group
    return len(t)


def _with_covariance(trajectories, metadata, frame):
    """Whether the file holds covariance columns (recording their frame in ``metadata``): where every
    trajectory has a covariance; ValueError where only some have one."""
    having = [trajectory.covariance is not None for trajectory in trajectories]
    if any(having) and not all(having):
        raise ValueError(f"trajectories: {having.count(True)} of {len(having)} have a covariance; a file's "
                         f"covariance columns need all or none")
    if all(having):
        metadata["morvantic.covariance_frame"] = frame_name(frame, "covariance_frame")
    return all(having)


def _and_covariance(ephemeris, t, y, frame):
    """The states ``y`` at ``t`` with the upper triangles of their covariances in ``frame`` beside them."""
    from .covariance import upper

    return np.hstack((y, upper(ephemeris.covariances(t, frame))))


def _binary(stream):
    """The binary stream under a text stream (as ``open_atomically`` and standard output give)."""
    if isinstance(stream, io.TextIOBase):
        try:
            buffer = stream.buffer
        except AttributeError:
            raise TypeError("a Parquet file is binary; give a binary stream or a text stream with a buffer") \
                from None
        stream.flush()
        return buffer
    return stream


def write_parquet(stream, ephemeris, metadata):
    """The format's writer: the points of ``ephemeris``, their ``id`` the metadata's object id (or
    name), states in its frame and Julian dates in its time system."""
    pa, pq = pyarrow_modules()
    try:
        terminal = stream.isatty()
    except (AttributeError, OSError, ValueError):
        terminal = False
    if terminal:
        raise ValueError("a Parquet file is binary and is not written to a terminal; give a file")
    sink = _binary(stream)
    frame = frame_name(metadata.frame)
    scale = scale_name(metadata.time_system, "time_system")
    trajectory = ephemeris.trajectory
    options = dict(metadata.options)
    name = metadata.object_id if metadata.object_id is not None else metadata.object_name
    recorded = file_metadata(trajectory.method, trajectory.step, options.get("tol"), frame, scale, ephemeris.epoch,
                             ephemeris.every or options.get("every"), options, trajectory.metadata)
    if metadata.object_name is not None:
        recorded["morvantic.object_name"] = metadata.object_name
    covariance = _with_covariance([trajectory], recorded, metadata.covariance_frame or frame)
    schema = _schema(pa, pa.string(), recorded, covariance)
    with _writer(pq, sink, schema, grid=False) as writer:
        for t, _, y in ephemeris.chunks(frame=frame):
            if covariance:
                y = _and_covariance(ephemeris, t, y, metadata.covariance_frame or frame)
            _flush(pa, writer, schema, [(name, t, y, epoch_columns(ephemeris.epoch, t, scale))])
    sink.flush()


def _check(metadata, start, end, every, names=None):
    """Refuse before a propagation what the writer would refuse after it."""
    pyarrow_modules()
    label = (names or {}).get
    frame_name(metadata.frame, label("frame", "frame"))
    scale_name(metadata.time_system, label("time_system", "time_system"))


# A state takes at least two of its doubles in the file: no orbit keeps more than one position
# and one velocity component constant, and distinct doubles do not compress.
FORMAT = register_format(Format("parquet", ".parquet", "Apache Parquet, one row a state: id, t, utc, jd1, jd2, "
                                                       "x ... vz; needs pyarrow", write_parquet,
                                carries_metadata=True, check=_check, point_bytes=16))
