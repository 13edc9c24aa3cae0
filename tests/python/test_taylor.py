"""The Taylor method through the package: its accuracy against rk1012, a fleet equal to serial runs,
its arguments and their limits, and the command line."""

import math
import subprocess
import sys

import numpy as np
import pytest

import morvantic
from morvantic import INTEGRATORS as METHODS, propagate, propagate_many
from morvantic._engine import ffi as engine_ffi
from morvantic._engine import lib as engine

LEO = morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0, degrees=True).tolist()
ORBITS = {
    "leo": LEO,
    "sso": morvantic.state_from_elements(7078137.0, 0.001, 98.19, 10.0, 90.0, 0.0, degrees=True).tolist(),
    "molniya": morvantic.state_from_elements(26554e3, 0.74, 63.4, 60.0, 270.0, 0.0, degrees=True).tolist(),
    "gto": morvantic.state_from_elements(24396e3, 0.7306, 27.0, 0.0, 180.0, 0.0, degrees=True).tolist(),
}
SMALLEST_TOL = 2.0 ** -53


@pytest.mark.parametrize("state", ORBITS.values(), ids=ORBITS.keys())
def test_a_day_falls_with_tol_to_agree_with_rk1012_at_its_tightest(state):
    # rk1012 at tol 1e-15 is independent and agrees with itself to about 1e-5 m over the day.
    reference = propagate(state, 0.0, 1.0, method="rk1012", tol=1e-15).y[-1, :3]
    errors = [float(np.linalg.norm(propagate(state, 0.0, 1.0, method="taylor", tol=tol).y[-1, :3] - reference))
              for tol in (1e-6, 1e-9, 1e-12, 1e-15, SMALLEST_TOL)]
    assert errors[0] > 100 * errors[1] > 1e4 * errors[2]  # three decades of tol, two or more of error
    assert max(errors[3:]) < 5e-5


def test_a_fleet_is_the_serial_runs_bit_for_bit():
    fleet = morvantic.state_from_elements(np.linspace(6.8e6, 4.2e7, 12), np.linspace(0.0, 0.7, 12), 30.0, 10.0,
                                          20.0, 0.0, degrees=True)
    batch = propagate_many(fleet, 0.0, 2.0, method="taylor", workers=4)
    for state, trajectory in zip(fleet, batch):
        alone = propagate(state, 0.0, 2.0, method="taylor")
        assert trajectory.y.tobytes() == alone.y.tobytes() and trajectory.t.tobytes() == alone.t.tobytes()


def test_step_is_the_largest_step():
    assert METHODS["taylor"].solver is None and METHODS["taylor"].adaptive
    capped = propagate(LEO, 0.0, 0.1, method="taylor", step=100.0)
    assert np.diff(capped.t).max() <= 100.0 and len(capped) == 88  # 86 steps of 100 s and the last of 40 s
    assert len(propagate(LEO, 0.0, 0.1, method="taylor")) < 20


@pytest.mark.parametrize("tol", [0.0, 1e-16, math.nextafter(SMALLEST_TOL, 0.0)])
def test_a_tolerance_below_the_unit_roundoff_is_refused(tol):
    with pytest.raises(ValueError, match=r"tol must be at least 1.1102230246251565e-16 \(2\*\*-53\) for the Taylor"):
        propagate(LEO, 0.0, 0.1, method="taylor", tol=tol)


@pytest.mark.parametrize("step", [1e-300, 0.1 * 86400.0 / 1e9 * 0.999])
def test_a_largest_step_the_span_would_need_more_than_1e9_of_is_refused(step):
    # Without the check, step=1e-300 would run for ever: each step adds 1e-300 s.
    with pytest.raises(ValueError, match=r"too small for a span of 8640.0 s: .* at most 1e\+09 steps"):
        propagate(LEO, 0.0, 0.1, method="taylor", step=step)


def test_the_package_and_the_engine_draw_the_same_limits():
    # The engine refuses to open what the package refuses to hand it, and opens the limits.
    index = METHODS["taylor"].index
    y0 = engine_ffi.new("double[6]", LEO)

    def opens(span, step, tol):
        options = engine_ffi.new("MorvanticRunOptions *", {"method": index, "mass": 1000.0, "span": span,
                                                     "driver_end": span / 86400.0, "h0": step, "tol": tol,
                                                     "mode": engine.MORVANTIC_POINTS})
        run = engine.morvantic_run_open(options, y0)
        engine.morvantic_run_close(run)
        return run != engine_ffi.NULL

    assert opens(86400.0, 60.0, SMALLEST_TOL) and not opens(86400.0, 60.0, math.nextafter(SMALLEST_TOL, 0.0))
    assert opens(86400.0, 86400.0 / 1e9, 1e-9) and not opens(86400.0, math.nextafter(86400.0 / 1e9, 0.0), 1e-9)
    assert len(propagate(LEO, 0.0, 0.1, method="taylor", tol=SMALLEST_TOL)) < 20


def test_the_command_line_runs_it():
    def ephemeris(method):
        result = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--method", method, "--days", "0.05",
                                 "--every", "600", "--tol", "1e-15"], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        header, *lines = result.stdout.splitlines()
        first = header.split(",").index("x_m")
        return np.array([[float(v) for v in line.split(",")[first:first + 6]] for line in lines])

    taylor, rk1012 = ephemeris("taylor"), ephemeris("rk1012")
    assert taylor.shape == (9, 6)  # every 600 s over 4320 s, and the end
    assert np.abs(taylor - rk1012)[:, :3].max() < 1e-5
