"""A figure of a trajectory: the orbit in 3D, its ground track, the height above the WGS84
ellipsoid and the osculating elements, against UTC where the epochs have it.

matplotlib is an optional dependency (the 'plot' extra: ``pip install matplotlib``), imported only
when a figure is made; nothing here touches pyplot or its global backend.
"""

import math
import textwrap
import types

import numpy as np

from .constants import EARTH_MU, EARTH_RADIUS
from .elements import elements_from_state
from .frames import geodetic_from_itrf

__all__ = ["MATPLOTLIB_MISSING", "require_matplotlib", "save_plot", "save_sigma_plot", "sigma_figure", "trajectory_figure"]

MATPLOTLIB_MISSING = "plotting needs matplotlib, the package's 'plot' extra: pip install matplotlib"
_MAX_POINTS = 20_000
_CADENCE = 30.0  # s: smooth for any orbit of the force model's altitudes
_MEAN_SAMPLES = 32  # per revolution, for the per-revolution means (exact up to the 15th harmonic)
_MAX_MEANS = 20_000  # at most this many means: beyond, each averages several whole revolutions
_VIEW = (25.0, -60.0)  # elevation and azimuth of the 3D view, degrees
_ELEMENT_LABELS = ("a (km)", "e", "i (deg)", "RAAN (deg)", "arg. of\nperigee (deg)")
_OSCULATING, _MEAN = "tab:purple", "black"
_LARGEST_TURN = 45.0  # deg between samples: beyond, an angle is drawn as dots, not a line
_ZOOM_BELOW = (120.0, 60.0)  # deg of longitude and latitude: a track within both is drawn zoomed in
_DENSITY_FROM = 16  # revolutions: from this many on, the ground track is a density and the height a band
_PASS, _UMBRA, _PENUMBRA = "tab:green", "0.35", "0.75"
MEAN_LABEL = "mean over each revolution"  # the label of the lines of means (no legend shows it)


def require_matplotlib():
    """matplotlib's ``Figure`` class, or ImportError naming the extra that installs it."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(MATPLOTLIB_MISSING) from None
    return Figure


def _time_axis(trajectory, span):
    """How to show elapsed seconds: (seconds -> axis values, axis label). UTC (numpy.datetime64)
    where the start and end have it, else the time since the start in a unit fitting the span."""
    try:
        (trajectory.epoch + np.array([0.0, span])).datetime64
    except ValueError:
        pass
    else:
        epoch = trajectory.epoch
        return (lambda seconds: (epoch + np.asarray(seconds, dtype=float)).datetime64), "UTC"
    if span > 3 * 86400.0:
        divisor, label = 86400.0, "time since start (days)"
    elif span > 3 * 3600.0:
        divisor, label = 3600.0, "time since start (h)"
    else:
        divisor, label = 60.0, "time since start (min)"
    return (lambda seconds: np.asarray(seconds, dtype=float) / divisor), label


def _gap(values):
    """The value that breaks a line of ``values``: NaT for times, NaN for numbers."""
    return np.datetime64("NaT") if values.dtype.kind == "M" else np.nan


def _dates(axis, time):
    """Concise date labels on the x axis when it shows UTC."""
    if time.dtype.kind == "M":
        from matplotlib.dates import AutoDateLocator, ConciseDateFormatter

        locator = AutoDateLocator()
        axis.xaxis.set_major_locator(locator)
        axis.xaxis.set_major_formatter(ConciseDateFormatter(locator))


def _plain_numbers(axis):
    """Tick labels as the values themselves: no offset (``+2.849e1``) and no power of ten above
    the axis, where it would run into the panel above."""
    from matplotlib.ticker import ScalarFormatter

    formatter = ScalarFormatter(useOffset=False)
    formatter.set_scientific(False)
    axis.yaxis.set_major_formatter(formatter)


# --- the 3D view ------------------------------------------------------------------------------


def _hidden(points, radius, toward_viewer):
    """Whether each point (..., 3) is behind or inside the sphere, seen along ``toward_viewer``
    (a unit vector from the centre to the viewer) in an orthographic projection."""
    depth = points @ toward_viewer
    across2 = np.einsum("...i,...i->...", points, points) - depth * depth
    front = np.sqrt(np.maximum(radius * radius - across2, 0.0))  # the sphere's near surface
    return (across2 < radius * radius) & (depth < front)


def _split_at_limb(points, radius, toward_viewer):
    """``points`` (n, 3) as two polylines, the visible one and the hidden one, each NaN where the
    other is drawn; both pass through the point where the path crosses the sphere's outline."""
    hidden = _hidden(points, radius, toward_viewer)
    change = np.flatnonzero(hidden[:-1] != hidden[1:])
    if change.size:
        a, b = points[change], points[change + 1]
        low, high = np.zeros(change.size), np.ones(change.size)
        for _ in range(30):  # bisection along each crossing segment
            middle = 0.5 * (low + high)
            same = _hidden(a + middle[:, None] * (b - a), radius, toward_viewer) == hidden[change]
            low, high = np.where(same, middle, low), np.where(same, high, middle)
        crossing = a + (0.5 * (low + high))[:, None] * (b - a)
        points = np.insert(points, change + 1, crossing, axis=0)
        visible = np.insert(~hidden, change + 1, True)
        behind = np.insert(hidden, change + 1, True)
    else:
        visible, behind = ~hidden, hidden
    return np.where(visible[:, None], points, np.nan), np.where(behind[:, None], points, np.nan)


def _orbit_times(span, period):
    """Times at which to draw the 3D path: evenly over the span when that takes at most
    ``_MAX_POINTS`` points at ``_CADENCE``; otherwise whole revolutions spread evenly over the
    span, the first starting at 0 and the last ending at ``span``, as a list of arrays."""
    if span <= 0.0:
        return [np.zeros(1)]
    count = math.ceil(span / _CADENCE) + 1
    if count <= _MAX_POINTS or not period or period >= span:
        return [np.linspace(0.0, span, min(count, _MAX_POINTS))]
    per_revolution = math.ceil(period / _CADENCE) + 1
    revolutions = max(2, _MAX_POINTS // per_revolution)
    return [np.linspace(first, first + period, per_revolution)
            for first in np.linspace(0.0, span - period, revolutions)]


def _draw_orbit(axes, trajectory, span, period):
    elev, azim = _VIEW
    axes.view_init(elev=elev, azim=azim)
    toward_viewer = np.array([math.cos(math.radians(elev)) * math.cos(math.radians(azim)),
                              math.cos(math.radians(elev)) * math.sin(math.radians(azim)),
                              math.sin(math.radians(elev))])
    r_km = EARTH_RADIUS / 1000.0
    u, v = np.meshgrid(np.linspace(0.0, 2.0 * np.pi, 49), np.linspace(0.0, np.pi, 25))
    # matplotlib does not sort a line against a surface; the order is set by hand instead:
    # the hidden part of the path, then the sphere over it, then the visible part.
    axes.plot_surface(r_km * np.cos(u) * np.sin(v), r_km * np.sin(u) * np.sin(v), r_km * np.cos(v),
                      color="tab:blue", alpha=0.45, linewidth=0.0, zorder=2)
    windows = _orbit_times(span, period)
    visible, behind = [], []
    extent = r_km
    for times in windows:
        km = trajectory.sample(times)[:, :3] / 1000.0
        extent = max(extent, float(np.abs(km).max()))
        front, back = _split_at_limb(km, r_km, toward_viewer)
        visible += [front, np.full((1, 3), np.nan)]
        behind += [back, np.full((1, 3), np.nan)]
    front, back = np.concatenate(visible), np.concatenate(behind)
    width = 0.8 if len(windows) == 1 else 0.4
    label = None if len(windows) == 1 else f"{len(windows)} revolutions spread over the span"
    axes.plot(*back.T, color="tab:red", linewidth=width, alpha=0.35, linestyle=(0, (2, 2)), zorder=1)
    axes.plot(*front.T, color="tab:red", linewidth=width, zorder=3, label=label)
    # The run's own start and end: a run back in time, seen forward, starts at the later.
    begun = span if getattr(trajectory, "backward", False) else 0.0
    for when, style in ((begun, dict(color="tab:green", marker="o", label="start")),
                        (span - begun, dict(color="black", marker="x", label="end"))):
        point = trajectory.sample(when)[:3] / 1000.0
        hidden = bool(_hidden(point, r_km, toward_viewer))
        axes.scatter(*point, s=30, depthshade=False, zorder=1.5 if hidden else 4, **style)
    for set_limits in (axes.set_xlim, axes.set_ylim, axes.set_zlim):
        set_limits(-extent, extent)
    axes.set_box_aspect((1, 1, 1))
    axes.set_xlabel("x (km)")
    axes.set_ylabel("y (km)")
    axes.set_zlabel("z (km)")
    axes.set_title("Orbit, Earth-centred (sphere: equatorial radius; dashed: behind it)")
    axes.legend(loc="upper right", bbox_to_anchor=(0.0, 1.0), fontsize="small")  # beside the box, not on the orbit


# --- the elements -----------------------------------------------------------------------------


def _open_orbit_reason(state, exc):
    """Why a state has no elements, in a few words."""
    r, v = np.asarray(state[:3]), np.asarray(state[3:])
    radius, speed2 = float(np.linalg.norm(r)), float(v @ v)
    if radius > 0.0 and speed2 * radius >= 2.0 * EARTH_MU:
        e_vector = ((speed2 - EARTH_MU / radius) * r - float(r @ v) * v) / EARTH_MU
        e = float(np.linalg.norm(e_vector))
        kind = "hyperbolic" if e > 1.0 else "parabolic"
        return f"the orbit is {kind} (e = {e:.4g} at the start), so it has no ellipse to describe"
    return str(exc)


def _revolution_means(trajectory, span, period):
    """(mid-times in s, a km, e, i deg, RAAN deg, argp deg) averaged over each whole
    revolution of the span, or None when the span holds fewer than two."""
    revolutions = int(span // period) if period else 0
    if revolutions < 2:
        return None
    group = math.ceil(revolutions / _MAX_MEANS)  # revolutions per mean
    window = group * period
    means = revolutions // group
    samples = _MEAN_SAMPLES * group
    offsets = (np.arange(samples) + 0.5) * (window / samples)
    times = (np.arange(means)[:, None] * window + offsets).ravel()
    try:
        elements = elements_from_state(trajectory.sample(times)).reshape(means, samples, 6)
    except ValueError:
        return None
    a, e, i, raan, argp = (elements[..., k] for k in range(5))
    # The angles as circular means; the perigee's weighted by e, the mean eccentricity vector's
    # direction, which stays defined where the osculating perigee of a near-circular orbit jumps.
    mean_raan = np.arctan2(np.sin(raan).mean(1), np.cos(raan).mean(1))
    mean_argp = np.arctan2((e * np.sin(argp)).mean(1), (e * np.cos(argp)).mean(1))
    return ((np.arange(means) + 0.5) * window, a.mean(1) / 1000.0, e.mean(1), np.rad2deg(i.mean(1)),
            np.mod(np.rad2deg(mean_raan), 360.0), np.mod(np.rad2deg(mean_argp), 360.0))


def _wrapped(values):
    """Angles in degrees brought into [0, 360), NaN where they wrap, so a line has no jump."""
    unwrapped = np.unwrap(values, period=360.0)
    wrapped = np.mod(unwrapped, 360.0)
    jumps = np.flatnonzero(np.abs(np.diff(wrapped)) > 180.0)
    return np.insert(wrapped, jumps + 1, np.nan), jumps


def _plot_elements(axes, time, seconds, elements, means, to_axis):
    series = (elements[:, 0] / 1000.0, elements[:, 1]) + tuple(np.rad2deg(elements[:, k]) for k in (2, 3, 4))
    light = dict(alpha=0.5) if means is not None else {}
    mean_style = dict(color=_MEAN, linewidth=1.2, label=MEAN_LABEL)
    for index, (axis, values) in enumerate(zip(axes, series)):
        mean_time = None if means is None else to_axis(means[0])
        mean = None if means is None else means[index + 1]
        if index < 3:
            axis.plot(time, values, color=_OSCULATING, linewidth=0.9, **light)
            if mean is not None:
                axis.plot(mean_time, mean, **mean_style)
            continue
        unwrapped = np.unwrap(values, period=360.0)
        # It circulates, or jumps between samples as the perigee of a nearly circular orbit does
        # (its eccentricity vector turning within a sample): dots, which draw no streak.
        erratic = values.size > 1 and float(np.nanmax(np.abs(np.diff(unwrapped)), initial=0.0)) > _LARGEST_TURN
        if np.ptp(unwrapped) >= 360.0 or erratic:
            axis.plot(time, values, ".", color=_OSCULATING, markersize=1.5, **light)
            if mean is not None:
                line, jumps = _wrapped(mean)
                axis.plot(np.insert(mean_time, jumps + 1, _gap(mean_time)), line, **mean_style)
            axis.set_ylim(0.0, 360.0)
            axis.set_yticks([0.0, 90.0, 180.0, 270.0, 360.0])
            continue
        # A drifting angle: a line without jumps where it wraps, and its means on the same branch.
        axis.plot(time, unwrapped, color=_OSCULATING, linewidth=0.9, **light)
        if mean is not None:
            mean = np.unwrap(mean, period=360.0)
            mean += 360.0 * np.round((np.interp(means[0], seconds, unwrapped) - mean) / 360.0)
            axis.plot(mean_time, mean, **mean_style)


def _geodetic(trajectory, seconds, states):
    """(Geodetic of the sampled states, whether their longitudes are known). Without UT1 (epochs
    before 1960) the heights take the propagation frame's pole for the Earth's, and the
    longitudes are unknown."""
    try:
        return trajectory.geodetic(seconds), True
    except ValueError:
        return geodetic_from_itrf(states[:, :3]), False


def _track_window(longitude, latitude):
    """(longitudes, x limits, y limits) of a track to zoom in on, or None for the whole map: the
    longitudes moved to [0, 360) where that keeps a track across the antimeridian in one piece."""
    if not longitude.size:
        return None
    for shifted in (longitude, np.mod(longitude, 360.0)):
        low, high = float(shifted.min()), float(shifted.max())
        if high - low <= _ZOOM_BELOW[0] and np.ptp(latitude) <= _ZOOM_BELOW[1]:
            margin = max(1.0, 0.15 * max(high - low, float(np.ptp(latitude))))
            south, north = max(float(latitude.min()) - margin, -90.0), min(float(latitude.max()) + margin, 90.0)
            return shifted, (low - margin, high + margin), (south, north)
    return None


def _draw_ground_track(axes, geodetic, revolutions, seconds, marks, backward=False):
    axes.set_xlabel("longitude (deg)")
    axes.set_ylabel("latitude (deg)")
    axes.grid(True, alpha=0.3)
    longitude, latitude = geodetic.longitude, geodetic.latitude
    window = _track_window(longitude, latitude)
    title = "Ground track (geodetic, WGS84)"
    if window is not None:  # a short arc: its region, where a world map would hide it
        longitude, (west, east), (south, north) = window
        axes.set_xlim(west, east)
        axes.set_ylim(south, north)
        title += ", zoomed in on the track"
    else:
        axes.set_xlim(-180.0, 180.0)
        axes.set_ylim(-90.0, 90.0)
        axes.set_xticks(np.arange(-180.0, 181.0, 60.0))
        axes.set_yticks(np.arange(-90.0, 91.0, 30.0))
    if revolutions >= _DENSITY_FROM and window is None:
        # So many revolutions would cover the map: the time spent in each cell instead.
        axes.hexbin(longitude, latitude, gridsize=(72, 24), extent=(-180.0, 180.0, -90.0, 90.0), bins="log",
                    cmap="Reds", mincnt=1, linewidths=0.0)
        title = f"Ground track of {int(revolutions)} revolutions: time in each cell"
    else:
        breaks = np.flatnonzero(np.abs(np.diff(longitude)) > 180.0) + 1  # across the antimeridian
        axes.plot(np.insert(longitude, breaks, np.nan), np.insert(latitude, breaks, np.nan), color="tab:red",
                  linewidth=0.8)
        if marks is not None and marks.passes:
            inside = marks.inside(seconds, marks.passes)
            axes.plot(np.insert(np.where(inside, longitude, np.nan), breaks, np.nan),
                      np.insert(np.where(inside, latitude, np.nan), breaks, np.nan), color=_PASS, linewidth=2.5,
                      label="in view of a station")
    if marks is not None:
        for station in marks.stations:
            shifted = window is not None and window[0] is not geodetic.longitude
            x = station.longitude % 360.0 if shifted else station.longitude
            axes.plot([x], [station.latitude], "^", color="tab:blue", markersize=7,
                      label="stations" if station is marks.stations[0] else None)
            axes.annotate(station.name or f"{station.latitude:g}, {station.longitude:g}", (x, station.latitude),
                          xytext=(4, 4), textcoords="offset points", fontsize="small", color="navy",
                          annotation_clip=True, bbox=dict(boxstyle="round,pad=0.1", fc="white", ec="none", alpha=0.7))
    first, last = (slice(-1, None), slice(0, 1)) if backward else (slice(0, 1), slice(-1, None))
    axes.plot(longitude[first], latitude[first], "o", color="tab:green", label="start")
    axes.plot(longitude[last], latitude[last], "x", color="black", label="end")
    axes.set_title(title)
    # Below the map, where it hides no part of the track.
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=5, fontsize="small", borderaxespad=0.0)


class _Marks:
    """What the run's events add to the figure: stations, and the intervals of passes and of
    the umbra and penumbra (s from the start)."""

    def __init__(self, trajectory, stations=()):
        from .events import StationPass

        table = trajectory.events
        span = float(trajectory.t[-1])
        self.stations = []
        for station in list(stations) + [s.station for s in table.source if isinstance(s, StationPass)]:
            if all(station is not s for s in self.stations):
                self.stations.append(station)
        self.passes = []
        if any(isinstance(s, StationPass) for s in table.source):
            passes = trajectory.passes()
            self.passes = list(zip(passes.rise_t.tolist(), passes.set_t.tolist()))
        self.umbra = self._intervals(table, "umbra_entry", "umbra_exit", span)
        self.penumbra = self._intervals(table, "penumbra_entry", "penumbra_exit", span)

    def __bool__(self):
        return bool(self.stations or self.bands)

    @property
    def bands(self):
        return bool(self.passes or self.umbra or self.penumbra)

    @staticmethod
    def _intervals(table, entry, exit_, span):
        rows = [(float(t), kind) for t, kind in zip(table.t, table.kind) if kind in (entry, exit_)]
        intervals, opened = [], None
        if rows and rows[0][1] == exit_:
            opened = 0.0
        for t, kind in rows:
            if kind == entry:
                opened = t
            elif opened is not None:
                intervals.append((opened, t))
                opened = None
        if opened is not None:
            intervals.append((opened, span))
        return intervals

    @staticmethod
    def inside(seconds, intervals):
        inside = np.zeros(len(seconds), dtype=bool)
        for low, high in intervals:
            inside |= (seconds >= low) & (seconds <= high)
        return inside

    def shade(self, axes, to_axis):
        """The intervals as bands across a panel against time."""
        for intervals, colour, label in ((self.penumbra, _PENUMBRA, "penumbra"), (self.umbra, _UMBRA, "umbra"),
                                         (self.passes, _PASS, "station passes")):
            for k, (low, high) in enumerate(intervals):
                start, end = to_axis([low, high])
                axes.axvspan(start, end, color=colour, alpha=0.3, linewidth=0.0, label=None if k else label)


def _revolution_band(seconds, values, period):
    """(mid-times, lowest, highest) of ``values`` over each revolution, for a band in place of a
    line that would fill the panel."""
    edges = np.arange(0.0, seconds[-1] + period, period)
    which = np.clip(np.searchsorted(edges, seconds, side="right") - 1, 0, len(edges) - 1)
    counts = np.bincount(which, minlength=len(edges))
    keep = counts > 0
    low = np.full(len(edges), np.inf)
    high = np.full(len(edges), -np.inf)
    np.minimum.at(low, which, values)
    np.maximum.at(high, which, values)
    middles = np.minimum(edges + 0.5 * period, seconds[-1])
    return middles[keep], low[keep], high[keep]


def trajectory_figure(trajectory, *, title=None, stations=()):
    """A matplotlib Figure with four panels: the orbit around a sphere of Earth's equatorial
    radius, its ground track (latitude against longitude, broken where it crosses the
    antimeridian), the height above the WGS84 ellipsoid, and a, e, i, RAAN and argument of
    perigee, against UTC where the epochs have it (1960 to 2261) and else the time since the
    start, from states sampled evenly over the span.

    Over at least two revolutions the element panels also show each element's mean over each
    revolution (dark) beside the osculating value (light). When the span needs more than
    ``_MAX_POINTS`` points at ``_CADENCE``, the 3D view shows whole revolutions spread over
    the span. An open orbit (parabolic or hyperbolic) has no elements: its last panel is the
    speed, with the reason in its title.

    A ground track within 120 degrees of longitude and 60 of latitude (a short arc) is drawn
    zoomed in on its region; from 16 revolutions on, the ground track is the time spent in each
    cell of the map and the height the band of its lowest and highest over each revolution. An
    angle that jumps by more than 45 degrees between samples (the perigee of a nearly circular
    orbit) is drawn as dots. Where the run looked for them, the stations of its ``StationPass``
    events are marked on the ground track with the track in view of them, and its passes and
    eclipses (umbra and penumbra) shade the height panel; ``stations`` (``GroundStation``s) are
    marked too, with or without passes. A run back in time is drawn over the same interval in
    increasing time, its title saying which way it ran."""
    Figure = require_matplotlib()
    if len(trajectory) > 1 and trajectory.t[-1] < trajectory.t[0]:
        if title is None:
            title = _title(trajectory, float(trajectory.t[-1]), " (back in time)")
        trajectory = _InTime(trajectory)
    span = float(trajectory.t[-1])
    count = min(_MAX_POINTS, max(2, math.ceil(span / _CADENCE) + 1)) if span > 0.0 else 1
    seconds = np.linspace(0.0, span, count)
    states = trajectory.sample(seconds)
    to_axis, time_label = _time_axis(trajectory, span)
    time = to_axis(seconds)
    try:
        elements = elements_from_state(states)
    except ValueError as exc:  # an open or degenerate orbit has no such elements
        elements, reason = None, _open_orbit_reason(states[0], exc)
    period = None
    if elements is not None:
        a = float(np.mean(elements[:, 0]))
        period = 2.0 * math.pi * math.sqrt(a * a * a / EARTH_MU)

    geodetic, tracked = _geodetic(trajectory, seconds, states)
    figure = Figure(figsize=(16, 9), dpi=100, layout="constrained")
    outer = figure.add_gridspec(1, 2, width_ratios=(1.0, 1.1))
    left = outer[0].subgridspec(2, 1, height_ratios=(1.6, 1.0)) if tracked else [outer[0]]
    orbit = figure.add_subplot(left[0], projection="3d", proj_type="ortho", computed_zorder=False)
    right = outer[1].subgridspec(2, 1, height_ratios=(1.0, 2.8))
    height_axes = figure.add_subplot(right[0])
    _draw_orbit(orbit, trajectory, span, period)

    heights = geodetic.height / 1000.0
    revolutions = span / period if period else 0.0
    banded = revolutions >= _DENSITY_FROM
    if banded:  # a line through every revolution would fill the panel: its range over each instead
        middles, low, high = _revolution_band(seconds, heights, period)
        height_axes.fill_between(to_axis(middles), low, high, color="tab:red", alpha=0.3, linewidth=0.0)
        for edge in (low, high):
            height_axes.plot(to_axis(middles), edge, color="tab:red", linewidth=0.8)
    else:
        height_axes.plot(time, heights, color="tab:red")
    marks = _Marks(trajectory, stations) if trajectory._events is not None or stations else None
    if marks:
        marks.shade(height_axes, to_axis)
    if heights.min() < 0.0:
        height_axes.axhline(0.0, color="tab:blue", linewidth=0.8, linestyle="--", label="the ellipsoid")
    if heights.min() < 0.0 or (marks is not None and marks.bands):
        height_axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", borderaxespad=0.0)
    height_axes.set_ylabel("height (km)")
    height_axes.set_xlabel(time_label)
    height_axes.set_title(("Height above the WGS84 ellipsoid" if tracked else
                           "Height above the WGS84 ellipsoid (no UTC before 1960: no ground track)") +
                          (": lowest and highest of each revolution" if banded else ""))
    height_axes.grid(True, alpha=0.3)
    _plain_numbers(height_axes)
    _dates(height_axes, time)

    if elements is None:
        speed = figure.add_subplot(right[1])
        speed.plot(time, np.linalg.norm(states[:, 3:], axis=1) / 1000.0, color=_OSCULATING)
        speed.set_ylabel("speed (km/s)")
        speed.set_xlabel(time_label)
        speed.set_title(textwrap.fill(f"No osculating elements: {reason}. The speed instead.", 80))
        speed.grid(True, alpha=0.3)
        _plain_numbers(speed)
        _dates(speed, time)
    else:
        element_axes = right[1].subgridspec(5, 1, hspace=0.08).subplots(sharex=True)
        means = _revolution_means(trajectory, span, period)
        _plot_elements(element_axes, time, seconds, elements, means, to_axis)
        for axis, label in zip(element_axes, _ELEMENT_LABELS):
            axis.set_ylabel(label)
            axis.grid(True, alpha=0.3)
            _plain_numbers(axis)
        figure.align_ylabels(element_axes)
        _dates(element_axes[-1], time)
        element_axes[-1].set_xlabel(time_label)
        element_axes[0].set_title("Osculating elements" if means is None else
                                  "Osculating elements (light) and their mean over each revolution (dark)")
    if tracked:
        _draw_ground_track(figure.add_subplot(left[1]), geodetic, revolutions, seconds, marks,
                           getattr(trajectory, "backward", False))

    figure.suptitle(_title(trajectory, span) if title is None else title)
    return figure


def _title(trajectory, span, way=""):
    try:
        ends = f"{trajectory.epoch.utc.iso(0)} to {(trajectory.epoch + span).utc.iso(0)} UTC"
    except ValueError:
        ends = f"JD {trajectory.start!r} to {trajectory.end!r}"
    return f"{trajectory.method}: {ends}{way}, {len(trajectory)} integrator points"


class _InTime:
    """A trajectory of a run back in time seen from its end, the earlier epoch, forward: what the
    figure reads of a trajectory (its times, states, epochs, events and passes) over the same
    interval in increasing time."""

    backward = True

    def __init__(self, trajectory):
        from .events import EventTable

        self._trajectory, self._span = trajectory, float(trajectory.t[-1])
        self.t = trajectory.t[::-1] - self._span
        self.method, self.start, self.end = trajectory.method, trajectory.end, trajectory.start
        self.epoch = trajectory.epoch + self._span
        table = trajectory._events
        self._events = None if table is None else EventTable(
            table.name[::-1], table.direction[::-1], table.t[::-1] - self._span, table.state[::-1], self.epoch,
            kind=table.kind[::-1], source=table.source[::-1], span=-self._span)
        self.events = self._events if self._events is not None else EventTable.empty(self.epoch, span=-self._span)

    def __len__(self):
        return len(self._trajectory)

    def sample(self, times):
        return self._trajectory.sample(np.asarray(times, dtype=np.float64) + self._span)

    def geodetic(self, times, **options):
        return self._trajectory.geodetic(np.asarray(times, dtype=np.float64) + self._span, **options)

    def passes(self):
        passes = self._trajectory.passes()
        shifted = types.SimpleNamespace(rise_t=passes.rise_t - self._span, set_t=passes.set_t - self._span)
        return shifted


def save_plot(trajectory, stream, *, title=None, stations=()):
    """Write ``trajectory_figure`` as a PNG image to a binary stream or a file name."""
    trajectory_figure(trajectory, title=title, stations=stations).savefig(stream, format="png")


_SIGMA_AXES = (("radial", "tab:red"), ("along-track", "tab:blue"), ("cross-track", "tab:green"))


def sigma_figure(trajectory, *, title=None):
    """A matplotlib Figure of the 1-sigma growth of the trajectory's covariance in its own RTN
    axes (``Trajectory.sigma``): radial, along-track and cross-track position (m) above, and
    velocity (m/s) below, at the trajectory's points, on a logarithmic scale."""
    Figure = require_matplotlib()
    sigma = trajectory.sigma("RTN")
    span = float(trajectory.t[-1])
    to_axis, time_label = _time_axis(trajectory, span)
    time = to_axis(sigma.t)
    figure = Figure(figsize=(11, 7), dpi=100, layout="constrained")
    panels = figure.subplots(2, 1, sharex=True)
    for axis, values, unit in ((panels[0], sigma.position, "m"), (panels[1], sigma.velocity, "m/s")):
        for k, (name, color) in enumerate(_SIGMA_AXES):
            axis.plot(time, values[:, k], color=color, label=name)
        if (values > 0.0).all():
            axis.set_yscale("log")
        axis.set_ylabel(f"1-sigma ({unit})")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(loc="upper left", fontsize="small")
    panels[0].set_title("Position uncertainty in the orbit's own axes (radial, along-track, cross-track)")
    panels[1].set_title("Velocity uncertainty")
    panels[1].set_xlabel(time_label)
    _dates(panels[1], time)
    if title is None:
        title = f"{trajectory.method}: 1-sigma growth of the covariance, {len(trajectory)} points"
    figure.suptitle(title)
    return figure


def save_sigma_plot(trajectory, stream, *, title=None):
    """Write ``sigma_figure`` as a PNG image to a binary stream or a file name."""
    sigma_figure(trajectory, title=title).savefig(stream, format="png")
