"""The SGP4 state of an element set, in GCRF: where a numerical propagation from GP data starts."""

import numpy as np

from ..errors import PropagationError
from .catalogue import Entry
from .propagation import _Plan, error_text, states

__all__ = ["state"]


def state(entry, epoch=None, *, earth_orientation="auto"):
    """Six numbers (m, m/s, GCRF): SGP4 of ``entry`` at ``epoch`` (default: the entry's own epoch,
    where SGP4 gives its mean elements' osculating state). An SGP4 error is a ``PropagationError``."""
    if not isinstance(entry, Entry):
        raise TypeError(f"entry must be a morvantic.gp Entry, got {type(entry).__name__}")
    at = entry.epoch if epoch is None else epoch
    plan = _Plan(at, at, None, None, "final", earth_orientation)
    y, first, codes, _ = states([entry.record], plan, workers=1)
    if first[0] >= 0:
        raise PropagationError(f"{entry.where()} ({entry.catalog_number}): {error_text(codes[0])}", plan.start)
    out = np.array(y[0, 0])
    return out
