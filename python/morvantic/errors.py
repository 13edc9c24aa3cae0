"""The package's own exception."""

__all__ = ["PropagationError"]


class PropagationError(RuntimeError):
    """A propagation ended before its end epoch.

    ``epoch`` is the last epoch reached (days); ``index`` is the position of the failing state
    in a batch (``propagate_many``), or None for a single propagation.
    """

    def __init__(self, message, epoch, index=None):
        super().__init__(message)
        self.epoch = epoch
        self.index = index

    def __reduce__(self):  # keeps epoch and index across pickling (process pools, Dask)
        return type(self), (self.args[0], self.epoch, self.index)
