"""The package's own exception and warnings."""

__all__ = ["EarthOrientationWarning", "EpochWarning", "PropagationError"]


class EarthOrientationWarning(UserWarning):
    """Earth-fixed results made without the IERS table, or at epochs beyond it."""


class EpochWarning(UserWarning):
    """A plain number taken as a Julian date looks like something else (a modified Julian date)."""


class PropagationError(RuntimeError):
    """A propagation ended before its end epoch.

    ``epoch`` is the last epoch reached (days); ``index`` is the position of the failing state
    in a batch (``propagate_many``), or None for a single propagation.
    """

    def __init__(self, message, epoch, index=None):
        super().__init__(message)
        self.epoch = epoch
        self.index = index

    def __reduce__(self):
        # Keeps the message, epoch and index across pickling and copying (process pools, Dask),
        # and whatever else the instance holds, such as notes added to it.
        return type(self), (self.args[0] if self.args else "", self.epoch, self.index), self.__dict__ or None
