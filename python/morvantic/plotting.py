"""A figure of a trajectory: the orbit in 3D, the altitude and the osculating elements.

matplotlib is an optional dependency (``pip install 'morvantic[plot]'``), imported only
when a figure is made; nothing here touches pyplot or its global backend.
"""

import math

import numpy as np

from .constants import EARTH_RADIUS
from .elements import elements_from_state

__all__ = ["MATPLOTLIB_MISSING", "require_matplotlib", "trajectory_figure", "save_plot"]

MATPLOTLIB_MISSING = "plotting needs matplotlib: pip install 'morvantic[plot]'"
_MAX_POINTS = 20_000
_CADENCE = 30.0  # s: smooth for any orbit of the force model's altitudes


def require_matplotlib():
    """matplotlib's ``Figure`` class, or ImportError naming the extra that installs it."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(MATPLOTLIB_MISSING) from None
    return Figure


def _time_axis(seconds):
    span = float(seconds[-1]) if len(seconds) else 0.0
    if span > 3 * 86400.0:
        return seconds / 86400.0, "time since start (days)"
    if span > 3 * 3600.0:
        return seconds / 3600.0, "time since start (h)"
    return seconds / 60.0, "time since start (min)"


def trajectory_figure(trajectory, *, title=None):
    """A matplotlib Figure with three panels: the orbit around a sphere of Earth's equatorial
    radius, the altitude above that radius, and a, e, i, RAAN and argument of perigee, all
    against time, from states sampled evenly over the span."""
    Figure = require_matplotlib()
    span = float(trajectory.t[-1])
    count = min(_MAX_POINTS, max(2, math.ceil(span / _CADENCE) + 1)) if span > 0.0 else 1
    seconds = np.linspace(0.0, span, count)
    states = trajectory.sample(seconds)
    km = states[:, :3] / 1000.0
    time, time_label = _time_axis(seconds)

    figure = Figure(figsize=(16, 9), dpi=100, layout="constrained")
    outer = figure.add_gridspec(1, 2, width_ratios=(1.0, 1.1))
    orbit = figure.add_subplot(outer[0], projection="3d")
    right = outer[1].subgridspec(2, 1, height_ratios=(1.0, 2.8))
    altitude = figure.add_subplot(right[0])
    element_axes = right[1].subgridspec(5, 1, hspace=0.0).subplots(sharex=True)

    u, v = np.meshgrid(np.linspace(0.0, 2.0 * np.pi, 49), np.linspace(0.0, np.pi, 25))
    r_km = EARTH_RADIUS / 1000.0
    orbit.plot_surface(r_km * np.cos(u) * np.sin(v), r_km * np.sin(u) * np.sin(v), r_km * np.cos(v),
                       color="tab:blue", alpha=0.25, linewidth=0.0)
    orbit.plot(km[:, 0], km[:, 1], km[:, 2], color="tab:red", linewidth=0.8)
    orbit.scatter(*km[0], color="tab:green", s=30, label="start")
    orbit.scatter(*km[-1], color="black", s=30, marker="x", label="end")
    extent = max(r_km, float(np.abs(km).max()))
    for set_limits in (orbit.set_xlim, orbit.set_ylim, orbit.set_zlim):
        set_limits(-extent, extent)
    orbit.set_box_aspect((1, 1, 1))
    orbit.set_xlabel("x (km)")
    orbit.set_ylabel("y (km)")
    orbit.set_zlabel("z (km)")
    orbit.set_title("Orbit, Earth-centred (sphere: equatorial radius)")
    orbit.legend(loc="upper left")

    altitude.plot(time, (np.linalg.norm(states[:, :3], axis=1) - EARTH_RADIUS) / 1000.0, color="tab:red")
    altitude.set_ylabel("altitude (km)")
    altitude.set_xlabel(time_label)
    altitude.set_title("Altitude above the equatorial radius")
    altitude.grid(True, alpha=0.3)

    labels = ("a (km)", "e", "i (deg)", "RAAN (deg)", "arg. perigee (deg)")
    try:
        elements = elements_from_state(states)
    except ValueError as exc:  # an open or degenerate orbit has no such elements
        element_axes[0].set_title(f"Osculating elements undefined: {exc}")
    else:
        series = (elements[:, 0] / 1000.0, elements[:, 1]) + tuple(np.rad2deg(elements[:, k]) for k in (2, 3, 4))
        for index, (axis, values) in enumerate(zip(element_axes, series)):
            if index >= 3:
                unwrapped = np.unwrap(values, period=360.0)
                if np.ptp(unwrapped) >= 360.0:  # it circulates, like the perigee of a near-circular orbit
                    axis.plot(time, values, ".", color="tab:purple", markersize=1.5)
                    continue
                values = unwrapped  # a drifting angle: a line without jumps where it wraps
            axis.plot(time, values, color="tab:purple", linewidth=0.9)
        element_axes[0].set_title("Osculating elements")
    for axis, label in zip(element_axes, labels):
        axis.set_ylabel(label)
        axis.grid(True, alpha=0.3)
    element_axes[-1].set_xlabel(time_label)

    figure.suptitle(title or f"{trajectory.method}: JD {trajectory.start!r} to {trajectory.end!r}, "
                             f"{len(trajectory)} integrator points")
    return figure


def save_plot(trajectory, stream, *, title=None):
    """Write ``trajectory_figure`` as a PNG image to a binary stream or a file name."""
    trajectory_figure(trajectory, title=title).savefig(stream, format="png")
