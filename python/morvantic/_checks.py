"""Argument checks shared by the public functions: wrong kinds of value are a TypeError,
values of the right kind outside their range a ValueError naming the argument."""

import math
import numbers
import sys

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


def whole_number(name, value):
    """``value`` as an int, or TypeError unless it is an integer (``numbers.Integral``, such as
    numpy.int64; bool excluded)."""
    if type(value) is int:
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    return int(value)


def text(name, value):
    """``value`` as a plain str, or TypeError unless it is a str (a subclass such as numpy.str_ included)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, got {type(value).__name__}")
    return str.__str__(value)  # a plain str, whatever the subclass overrides


def _refused_elements(value):
    """The first refused kind of element in nested lists and tuples: "bool", "masked" or None.

    numpy turns ``[7e6, True]`` into floats, and a masked element into its hidden value, so
    both are looked for before the conversion; arrays inside the lists are judged by their dtype
    and mask. Masked arrays exist only once numpy.ma is imported, so it is not imported here."""
    ma = sys.modules.get("numpy.ma")
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "b":
            return "bool"
        return "masked" if ma is not None and ma.is_masked(value) else None
    kinds = set(map(type, value))
    if bool in kinds or np.bool_ in kinds:
        return "bool"
    if any(issubclass(kind, (list, tuple, np.ndarray)) for kind in kinds):
        for element in value:
            if isinstance(element, (list, tuple, np.ndarray)):
                refused = _refused_elements(element)
                if refused:
                    return refused
    return None


def real_array(name, value):
    """``value`` as a float64 array, or TypeError unless it holds real numbers only.

    Anything numpy takes for an array is taken (lists, buffers such as memoryview, pandas
    objects); bools are refused wherever they stand, and a masked array is refused if any entry
    is masked (ValueError), as numpy would otherwise take the hidden values for data."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must hold real numbers, got {type(value).__name__}")
    refused = _refused_elements(value) if isinstance(value, (list, tuple, np.ndarray)) else None
    if refused == "bool":
        raise TypeError(f"{name} must hold real numbers, not bools")
    if refused == "masked":
        raise ValueError(f"{name} has masked entries; fill them (numpy.ma.filled) or leave those states out")
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as exc:  # ragged nesting
        raise TypeError(f"{name} must be an array of real numbers: {exc}") from None
    except NotImplementedError as exc:  # a buffer numpy cannot read
        raise TypeError(f"{name} must be an array of real numbers: {exc}") from None
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {array.dtype}")
    return array.astype(np.float64, copy=False)


def require_finite(name, array, what):
    if not np.isfinite(array).all():
        bad = np.argwhere(~np.isfinite(array))[0]
        where = f" at index {tuple(int(k) for k in bad)}" if array.ndim else ""
        raise ValueError(f"{name} must be {what}; found a non-finite value{where}")
