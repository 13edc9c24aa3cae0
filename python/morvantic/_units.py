"""States given as astropy Quantities: converted by their units into metres and metres per second.

astropy is never imported here: a Quantity is known by its type's module, and converted by its
own ``to_value``. A state is six Quantities (three lengths, three velocities) or a pair of
three-vectors (a position and a velocity); a batch is a sequence of such states or a pair of
(n, 3) Quantities. A single Quantity of six values cannot be both a length and a velocity and
is refused, as is any Quantity whose unit is neither a length nor a velocity where one is due.
"""

_KINDS = (("m", "a length"), ("m/s", "a velocity"))


def is_quantity(value):
    return type(value).__module__.startswith("astropy.units") and hasattr(value, "unit") and hasattr(
        value, "to_value")


def _value(name, quantity, kind):
    unit, words = _KINDS[kind]
    try:
        return quantity.to_value(unit)
    except Exception:  # astropy's UnitConversionError, or a unit that converts to nothing
        raise ValueError(f"{name} must be {words} (convertible to {unit}), got a Quantity in "
                         f"{str(quantity.unit) or 'no unit (dimensionless)'}") from None


def _refuse_one_quantity(name, value):
    raise ValueError(f"{name} is one Quantity in {str(value.unit) or 'no unit'}, which cannot be both positions "
                     f"and velocities; give a (position, velocity) pair of Quantities, or six Quantities")


def _of_pair(name, pair):
    """A (position, velocity) pair of Quantities as plain values (arrays of shape (..., 3) each)."""
    import numpy as np

    position, velocity = (np.asarray(_value(f"{name}'s {what}", q, kind), dtype=np.float64)
                          for kind, (what, q) in enumerate(zip(("position", "velocity"), pair)))
    if position.shape != velocity.shape or position.shape[-1:] != (3,):
        raise ValueError(f"{name}: a (position, velocity) pair of Quantities must have shapes (3,) and (3,), or "
                         f"(n, 3) and (n, 3); got {position.shape} and {velocity.shape}")
    return np.concatenate([position, velocity], axis=-1)


def state(name, value):
    """``value`` in m and m/s where it holds Quantities, else ``value`` itself."""
    if is_quantity(value):
        _refuse_one_quantity(name, value)
    if not isinstance(value, (list, tuple)):
        return value
    marks = [is_quantity(v) for v in value]
    if not any(marks):
        return value
    if len(value) == 2 and all(marks):
        return _of_pair(name, value).tolist()
    if len(value) == 6 and all(marks):
        return [float(_value(f"{name}[{k}]", v, k // 3)) for k, v in enumerate(value)]
    raise ValueError(f"{name} mixes Quantities and plain numbers (or has {len(value)} entries): give six "
                     f"Quantities, a (position, velocity) pair of them, or six plain numbers in m and m/s")


def states(name, values):
    """``values`` in m and m/s where they hold Quantities, else ``values`` itself."""
    if is_quantity(values):
        _refuse_one_quantity(name, values)
    if isinstance(values, tuple) and len(values) == 2 and all(is_quantity(v) and v.ndim == 2 for v in values):
        return _of_pair(name, values)
    if isinstance(values, (list, tuple)) and values and any(
            is_quantity(v) or (isinstance(v, (list, tuple)) and v and is_quantity(v[0])) for v in values):
        return [state(f"{name}[{k}]", v) for k, v in enumerate(values)]
    return values
