"""Warnings of the package, each said once per process and pointed at the caller's line."""

import os
import sys
import threading
import warnings

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep
_said = set()
_lock = threading.Lock()


def _outside_the_package():
    """The stacklevel of the first frame whose code is not the package's own."""
    frame, level = sys._getframe(2), 2
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame, level = frame.f_back, level + 1
    return level


def said(key):
    """Whether ``warn_once`` has met ``key`` (a caller may skip making its message)."""
    return key in _said


def warn(message, category):
    """``message`` as a ``category`` warning at the caller's line outside the package."""
    warnings.warn(message, category, stacklevel=_outside_the_package())


def warn_once(key, message, category):
    """``warn`` the first time ``key`` is met in this process; nothing after."""
    with _lock:
        if key in _said:
            return
        _said.add(key)
    warnings.warn(message, category, stacklevel=_outside_the_package())
