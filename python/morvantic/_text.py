"""Rows of numbers formatted by the engine (``engine/text.cpp``) with the interpreter lock released,
so that threads write many files at once; the text is what ``repr`` gives, byte for byte."""

import numpy as np

from ._engine import ffi, lib


def csv_rows(t, jd, utc_fields, y):
    """The CSV rows "t,jd,utc,x,y,z,vx,vy,vz" of n points as one str, or None where the engine
    refuses the fields (``utc_fields`` (n, 7) int32: year, month, day, hour, minute, second,
    nanoseconds; a negative year for no UTC)."""
    count = len(t)
    t, jd = np.ascontiguousarray(t, dtype=np.float64), np.ascontiguousarray(jd, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    fields = np.ascontiguousarray(utc_fields, dtype=np.int32)
    if not count:
        return ""
    out = np.empty(count * lib.MORVANTIC_CSV_ROW_BYTES, dtype=np.uint8)
    written = lib.morvantic_csv_rows(count, ffi.from_buffer("double[]", t), ffi.from_buffer("double[]", jd),
                                     ffi.from_buffer("int32_t[]", fields), ffi.from_buffer("double[]", y),
                                     ffi.from_buffer("char[]", out), out.size)
    if not written:
        return None
    return out[:written].tobytes().decode("ascii")
