"""General perturbations: TLE and OMM element sets, SGP4 as a method, and fitting them.

- ``read(path_or_text)``: a ``Catalogue`` of ``Entry`` element sets (``morvantic.gp.catalogue``).
- ``propagate(entry, start, end, method="sgp4", ...)`` and ``propagate_many(catalogue, ...)``
  in ``morvantic`` run SGP4 through the ``sgp4`` package (``morvantic.gp.propagation``); with a
  numerical method they start from the SGP4 state at ``start``.
- ``state(entry, epoch=None)``: the SGP4 state (GCRF) at the entry's epoch or at ``epoch``.
- ``fit(trajectory)``: the mean elements whose SGP4 best reproduces a trajectory (``morvantic.gp.fit``).
"""

from .catalogue import Catalogue, ChecksumWarning, Entry, GPFormatError, SkippedRecord, read
from .fitting import Fit, fit
from .propagation import propagate, propagate_many
from .state import state

__all__ = ["Catalogue", "ChecksumWarning", "Entry", "Fit", "GPFormatError", "SkippedRecord", "fit", "propagate",
           "propagate_many", "read", "state"]
