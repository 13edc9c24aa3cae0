"""Argument checks shared by the public functions: wrong kinds of value are a TypeError,
values of the right kind outside their range a ValueError naming the argument."""

import math
import numbers

import numpy as np


def real_number(name, value):
    """``value`` as a float, or TypeError unless it is a real number (bool excluded)."""
    if type(value) is float:
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:  # an int or fraction beyond the range of a double
        raise ValueError(f"{name} must be within the range of a double, got {value!r}") from None


def finite_number(name, value, unit=""):
    x = real_number(name, value)
    if not math.isfinite(x):
        raise ValueError(f"{name} must be a finite number{unit}, got {x!r}")
    return x


def real_array(name, value):
    """``value`` as a float64 array, or TypeError unless it holds real numbers only."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must hold real numbers, got {type(value).__name__}")
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as exc:  # ragged nesting
        raise TypeError(f"{name} must be an array of real numbers: {exc}") from None
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {array.dtype}")
    return array.astype(np.float64, copy=False)


def require_finite(name, array, what):
    if not np.isfinite(array).all():
        bad = np.argwhere(~np.isfinite(array))[0]
        where = f" at index {tuple(int(k) for k in bad)}" if array.ndim else ""
        raise ValueError(f"{name} must be {what}; found a non-finite value{where}")
