"""Plots of the orbits a user is likely to try: each renders without a warning, with readable
labels (none overlapping, no offset notation), the whole of every text inside the figure, no
empty panel, means beside the osculating elements over many revolutions, and the far side of
the orbit behind the sphere."""

import io
import itertools
import math
import warnings

import numpy as np
import pytest

from morvantic import EARTH_RADIUS, propagate, state_from_elements
from morvantic import plotting

pytest.importorskip("matplotlib")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402

J2000 = 2451545.0
SSO = state_from_elements(7078137.0, 0.001, 98.19, 120.0, 90.0, 0.0, degrees=True)
CASES = {  # name: (state, days); the long SSO run is 30 days here, 365 in the look
    "iss": (state_from_elements(6778137.0, 0.0005, 51.64, 247.46, 130.54, 325.03, degrees=True), 1.0),
    "gto": (state_from_elements(24396137.0, 0.7306, 28.5, 0.0, 178.0, 0.0, degrees=True), 2.0),
    "molniya": (state_from_elements(26600e3, 0.74, 63.4, 40.0, 270.0, 0.0, degrees=True), 2.0),
    "sso": (SSO, 1.0),
    "suborbital": ([6478137.0, 0.0, 0.0, 2000.0, 3000.0, 1000.0], 700.0 / 86400.0),
    "hyperbolic": ([6778137.0, 0.0, 0.0, 0.0, 12000.0, 3000.0], 1.0),
    "long sso": (SSO, 30.0),
}
ELLIPTIC = [name for name in CASES if name != "hyperbolic"]


def rendered(name):
    """The figure of a case, drawn into a PNG with every warning an error."""
    state, days = CASES[name]
    trajectory = propagate(state, J2000, J2000 + days, method="rk1012")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        figure = plotting.trajectory_figure(trajectory)
        FigureCanvasAgg(figure)  # the canvas savefig draws on, whose renderer the checks measure with
        stream = io.BytesIO()
        figure.savefig(stream, format="png")
    assert stream.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"
    return figure


@pytest.fixture(scope="module")
def figures():
    return {}


def figure_of(figures, name):
    if name not in figures:
        figures[name] = rendered(name)
    return figures[name]


def flat_axes(figure):
    return [axis for axis in figure.axes if axis.name != "3d"]


def side_panels(figure):
    """The panels against time: the height and the elements (or the speed)."""
    return [axis for axis in flat_axes(figure) if axis.get_xlabel() != "longitude (deg)"]


def ground_track(figure):
    (track,) = [axis for axis in flat_axes(figure) if axis.get_xlabel() == "longitude (deg)"]
    return track


@pytest.mark.parametrize("name", CASES)
def test_each_case_renders_without_warnings_and_every_text_fits(figures, name):
    figure = figure_of(figures, name)
    renderer = figure.canvas.get_renderer()
    bounds = figure.bbox
    texts = [figure._suptitle] + [t for axis in figure.axes for t in (axis.title, axis.yaxis.label, axis.xaxis.label)]
    for text in texts:
        if text is not None and text.get_text() and text.get_visible():
            box = text.get_window_extent(renderer)
            assert bounds.x0 - 1 <= box.x0 and box.x1 <= bounds.x1 + 1, f"{text.get_text()!r} is cut off"
            assert bounds.y0 - 1 <= box.y0 and box.y1 <= bounds.y1 + 1, f"{text.get_text()!r} is cut off"


@pytest.mark.parametrize("name", CASES)
def test_no_label_overlaps_another_and_no_axis_uses_an_offset(figures, name):
    figure = figure_of(figures, name)
    renderer = figure.canvas.get_renderer()
    labels = [axis.yaxis.label for axis in flat_axes(figure) if axis.yaxis.label.get_text()]
    for first, second in itertools.combinations(labels, 2):  # 6 px apart at least: touching reads as one
        assert not first.get_window_extent(renderer).padded(3).overlaps(second.get_window_extent(renderer).padded(3)), \
            f"{first.get_text()!r} runs into {second.get_text()!r}"
    for axis in flat_axes(figure):
        assert axis.yaxis.get_offset_text().get_text() == "", f"{axis.get_ylabel()!r} has an offset"


@pytest.mark.parametrize("name", CASES)
def test_every_panel_shows_data(figures, name):
    for axis in flat_axes(figure_of(figures, name)):
        assert any(np.isfinite(np.asarray(line.get_ydata(), dtype=float)).any() for line in axis.get_lines()), \
            f"the panel {axis.get_ylabel()!r} is empty"


def test_an_open_orbit_says_why_in_one_panel_of_its_speed(figures):
    panels = side_panels(figure_of(figures, "hyperbolic"))
    assert [axis.get_ylabel() for axis in panels] == ["height (km)", "speed (km/s)"]
    assert "hyperbolic (e = 1.6" in panels[1].get_title()


@pytest.mark.parametrize("name", ELLIPTIC)
def test_means_over_each_revolution_beside_the_osculating_elements(figures, name):
    panels = side_panels(figure_of(figures, name))[1:]
    assert [axis.get_ylabel() for axis in panels] == list(plotting._ELEMENT_LABELS)
    means = [[line for line in axis.get_lines() if line.get_label() == plotting.MEAN_LABEL] for axis in panels]
    state, days = CASES[name]
    if name == "suborbital":  # not one whole revolution
        assert means == [[]] * 5
        return
    assert all(len(lines) == 1 for lines in means)
    a_means = means[0][0].get_ydata()
    period = 2 * math.pi * math.sqrt((np.mean(a_means) * 1e3) ** 3 / 3.986004418e14)
    assert len(a_means) == int(days * 86400.0 // period)
    # The mean semi-major axis of a J2 orbit stays put while the osculating one swings.
    osculating = panels[0].get_lines()[0].get_ydata()
    assert np.ptp(a_means) < 0.02 * np.ptp(osculating)


def test_a_long_span_shows_whole_revolutions_in_3d(figures):
    orbit = next(axis for axis in figure_of(figures, "long sso").axes if axis.name == "3d")
    visible = next(line for line in orbit.get_lines() if line.get_label().endswith("revolutions spread over the span"))
    x, y, z = (np.asarray(v, dtype=float) for v in visible.get_data_3d())
    steps = np.hypot(np.hypot(np.diff(x), np.diff(y)), np.diff(z))
    assert np.nanmax(steps) < 300.0  # km: short segments, no chords across the sphere


def test_the_far_side_is_behind_the_sphere():
    elev, azim = plotting._VIEW
    toward = np.array([math.cos(math.radians(elev)) * math.cos(math.radians(azim)),
                       math.cos(math.radians(elev)) * math.sin(math.radians(azim)), math.sin(math.radians(elev))])
    side = np.cross(toward, [0.0, 0.0, 1.0])
    side /= np.linalg.norm(side)
    r = EARTH_RADIUS / 1000.0
    # In front, behind, inside, beside the outline, and behind it off the centre line.
    points = np.array([2 * r * toward, -2 * r * toward, 0.5 * r * toward, 2 * r * side,
                       -2 * r * toward + 0.5 * r * side])
    assert plotting._hidden(points, r, toward).tolist() == [False, True, True, False, True]
    # A circle through the far side: the hidden arc and the visible arc meet on the sphere's outline.
    angle = np.linspace(0.0, 2 * np.pi, 361)
    circle = 1.1 * r * (np.cos(angle)[:, None] * side + np.sin(angle)[:, None] * toward)
    front, back = plotting._split_at_limb(circle, r, toward)
    both = np.isfinite(front[:, 0]) & np.isfinite(back[:, 0])
    assert both.sum() == 2
    meeting = front[both]
    across = np.linalg.norm(meeting - (meeting @ toward)[:, None] * toward, axis=1)
    np.testing.assert_allclose(across, r, rtol=1e-6)
    assert np.isfinite(front[:, 0]).sum() > 180 > np.isfinite(back[:, 0]).sum()


def test_the_ground_track_breaks_at_the_antimeridian_and_time_runs_in_utc(figures):
    figure = figure_of(figures, "iss")
    track = ground_track(figure).get_lines()[0]
    longitude, latitude = (np.asarray(v, dtype=float) for v in track.get_data())
    pieces = np.split(longitude, np.flatnonzero(np.isnan(longitude)))
    assert len(pieces) > 10  # about sixteen revolutions, each crossing the antimeridian once
    assert all(np.nanmax(np.abs(np.diff(piece[np.isfinite(piece)]))) < 30.0 for piece in pieces if piece.size > 2)
    assert np.nanmax(np.abs(latitude)) == pytest.approx(51.8, abs=0.3)  # geodetic: a little above 51.64
    height = side_panels(figure)[0]
    assert height.get_xlabel() == "UTC" and height.get_lines()[0].get_xdata().dtype.kind == "M"
    # Above the ellipsoid, not the equatorial radius: higher by up to ~15 km at 51.6 deg
    assert 395.0 < np.min(height.get_lines()[0].get_ydata()) < 415.0


def test_epochs_without_utc_plot_against_elapsed_time_without_a_ground_track():
    figure = plotting.trajectory_figure(propagate(CASES["iss"][0], 0.0, 0.1))
    assert [axis.get_xlabel() for axis in flat_axes(figure)][:1] == ["time since start (min)"]
    assert not [axis for axis in flat_axes(figure) if axis.get_xlabel() == "longitude (deg)"]


def test_a_short_arc_is_drawn_zoomed_in_on_its_region(figures):
    track = ground_track(figure_of(figures, "suborbital"))
    (west, east), (south, north) = track.get_xlim(), track.get_ylim()
    x, y = (np.asarray(v, dtype=float) for v in track.get_lines()[0].get_data())
    assert east - west < 30.0 and north - south < 30.0  # the flight spans some 12 degrees, not the world
    assert west < np.nanmin(x) and np.nanmax(x) < east and south < np.nanmin(y) and np.nanmax(y) < north
    assert "zoomed in" in track.get_title()
    assert ground_track(figure_of(figures, "iss")).get_xlim() == (-180.0, 180.0)


def test_a_long_span_draws_a_density_of_its_track_and_a_band_of_its_height(figures):
    figure = figure_of(figures, "long sso")
    track = ground_track(figure)
    assert len(track.collections) == 1 and max(len(line.get_xdata()) for line in track.get_lines()) <= 2
    height = side_panels(figure)[0]
    revolutions = 30.0 * 86400.0 / (2 * math.pi * math.sqrt(7078137.0 ** 3 / 3.986004418e14))
    lengths = [len(line.get_xdata()) for line in height.get_lines()]
    assert len(lengths) == 2 and lengths[0] == lengths[1] and abs(lengths[0] - revolutions) < 2.0
    low, high = (np.asarray(line.get_ydata(), dtype=float) for line in height.get_lines())
    assert (high - low > 30.0).all()  # each revolution's range, some 40 km for e = 0.001 and J2
    # A day stays a line through every sample.
    assert max(len(line.get_xdata()) for line in side_panels(figure_of(figures, "sso"))[0].get_lines()) > 2000


def test_the_perigee_of_a_nearly_circular_orbit_draws_no_streak():
    circular = propagate(state_from_elements(7000e3, 0.0, 98.0, 10.0, 90.0, 0.0, degrees=True), J2000, J2000 + 0.2)
    (perigee,) = [axis for axis in plotting.trajectory_figure(circular).axes if axis.get_ylabel().startswith("arg.")]
    for line in perigee.get_lines():
        if line.get_label() != plotting.MEAN_LABEL and line.get_linestyle() not in ("None", " ", ""):
            jumps = np.abs(np.diff(np.asarray(line.get_ydata(), dtype=float)))
            assert np.nanmax(jumps, initial=0.0) < 45.0


def test_stations_passes_and_eclipses_are_drawn_where_the_run_looked_for_them():
    from morvantic import GroundStation
    from morvantic import events as ev

    state, days = CASES["iss"]
    run = propagate(state, "2024-03-01T00:00:00", duration=days * 86400.0,
                    events=[ev.Eclipse(), ev.StationPass(GroundStation(40.43, -4.25, 800.0, name="Robledo"), 5.0)])
    figure = plotting.trajectory_figure(run)
    FigureCanvasAgg(figure).draw()
    track, height = ground_track(figure), side_panels(figure)[0]
    assert [text.get_text() for text in track.texts] == ["Robledo"]
    (in_view,) = [line for line in track.get_lines() if line.get_label() == "in view of a station"]
    seen = np.isfinite(np.asarray(in_view.get_xdata(), dtype=float)).sum()
    assert abs(seen * 30.0 - run.passes().duration.sum()) < 30.0 * (len(run.passes()) + 1)  # samples every 30 s
    bands = [patch.get_label() for patch in height.patches]
    assert bands.count("umbra") == 1 and len(bands) == sum(
        len(run.events.named(kind)) for kind in ("umbra_entry", "penumbra_entry", "rise")) + \
        int(run.events.kind[run.events.kind != "culmination"][0] in ("umbra_exit", "penumbra_exit"))
    assert {text.get_text() for text in height.get_legend().get_texts()} == {"umbra", "penumbra", "station passes"}
    plain = propagate(state, "2024-03-01T00:00:00", duration=days * 86400.0)
    bare = plotting.trajectory_figure(plain)
    assert not ground_track(bare).texts and not side_panels(bare)[0].patches
    # A station asked for is marked whether or not a pass happened (the command line's --station).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        marked = plotting.trajectory_figure(plain, stations=[GroundStation(-77.85, 166.67, name="McMurdo")])
    assert [text.get_text() for text in ground_track(marked).texts] == ["McMurdo"]
    assert not side_panels(marked)[0].patches and side_panels(marked)[0].get_legend() is None


@pytest.mark.parametrize("name", CASES)
def test_no_legend_covers_the_track(figures, name):
    figure = figure_of(figures, name)
    renderer = figure.canvas.get_renderer()
    for axis in flat_axes(figure):
        legend = axis.get_legend()
        if legend is not None:
            assert not legend.get_window_extent(renderer).overlaps(axis.get_window_extent(renderer)), axis.get_title()


def test_the_plot_option_says_what_is_drawn(capsys):
    from morvantic.cli import main

    assert main(["propagate", "--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    for drawn in ("ground track", "density map", "height above the WGS84 ellipsoid", "osculating elements",
                  "stations", "passes and eclipses"):
        assert drawn in text, drawn


def test_a_run_back_in_time_is_drawn_over_its_interval_with_its_own_start_and_end():
    from morvantic import events

    state = state_from_elements(EARTH_RADIUS + 400e3, 0.001, 51.6, 0.0, 0.0, 0.0, degrees=True)
    back = propagate(state, "2024-03-01T00:00:00", duration=-4 * 3600.0, every=60.0, events=[events.Eclipse()])
    ahead = propagate(back.y[-1], back.epochs[-1], "2024-03-01T00:00:00", every=60.0, events=[events.Eclipse()])
    drawn = [plotting.trajectory_figure(run) for run in (back, ahead)]
    heights = [side_panels(figure)[0].get_lines()[0] for figure in drawn]
    assert np.array_equal(heights[0].get_xdata(), heights[1].get_xdata())  # the same interval, in time
    assert np.allclose(heights[0].get_ydata(), heights[1].get_ydata(), rtol=0.0, atol=1e-6)  # km
    assert "(back in time)" in drawn[0]._suptitle.get_text()
    tracks = [ground_track(figure) for figure in drawn]
    starts = [next(line for line in track.get_lines() if line.get_label() == "start").get_xdata()[0] for track in tracks]
    ends = [next(line for line in track.get_lines() if line.get_label() == "end").get_xdata()[0] for track in tracks]
    assert starts[0] == pytest.approx(ends[1], abs=1e-6) and ends[0] == pytest.approx(starts[1], abs=1e-6)
    shaded = [len(side_panels(figure)[0].patches) for figure in drawn]
    assert shaded[0] == shaded[1] > 0  # the eclipses
