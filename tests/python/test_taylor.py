"""The Taylor method through the package: its accuracy against rk1012, a fleet equal to serial runs,
its arguments, and the command line."""

import subprocess
import sys

import numpy as np
import pytest

import morvantic
from morvantic import METHODS, propagate, propagate_many

LEO = morvantic.state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0, degrees=True).tolist()
MOLNIYA = morvantic.state_from_elements(26554e3, 0.74, 63.4, 60.0, 270.0, 0.0, degrees=True).tolist()


@pytest.mark.parametrize("state", [LEO, MOLNIYA], ids=["leo", "molniya"])
def test_a_day_agrees_with_rk1012_and_the_error_follows_tol(state):
    reference = propagate(state, 0.0, 1.0, method="rk1012", tol=1e-12).y[-1, :3]
    errors = {tol: float(np.linalg.norm(propagate(state, 0.0, 1.0, method="taylor", tol=tol).y[-1, :3] - reference))
              for tol in (1e-1, 1e-3, 1e-5, 1e-9)}
    assert errors[1e-9] < 5e-5  # within the reference's own accuracy
    assert errors[1e-1] > errors[1e-3] > errors[1e-5]
    for tol in (1e-1, 1e-3, 1e-5):
        assert errors[tol] < 3e3 * tol


def test_a_fleet_is_the_serial_runs_bit_for_bit():
    fleet = morvantic.state_from_elements(np.linspace(6.8e6, 4.2e7, 12), np.linspace(0.0, 0.7, 12), 30.0, 10.0,
                                          20.0, 0.0, degrees=True)
    batch = propagate_many(fleet, 0.0, 2.0, method="taylor", workers=4)
    for state, trajectory in zip(fleet, batch):
        alone = propagate(state, 0.0, 2.0, method="taylor")
        assert trajectory.y.tobytes() == alone.y.tobytes() and trajectory.t.tobytes() == alone.t.tobytes()


def test_step_is_the_largest_step_and_tol_must_be_positive():
    assert METHODS["taylor"].solver is None and METHODS["taylor"].adaptive
    capped = propagate(LEO, 0.0, 0.1, method="taylor", step=100.0)
    assert np.diff(capped.t).max() <= 100.0 and len(capped) == 88  # 86 steps of 100 s and the last of 40 s
    assert len(propagate(LEO, 0.0, 0.1, method="taylor")) < 20
    with pytest.raises(ValueError, match="tol must be > 0 for the Taylor method"):
        propagate(LEO, 0.0, 0.1, method="taylor", tol=0.0)


def test_the_command_line_runs_it():
    def ephemeris(method):
        result = subprocess.run([sys.executable, "-m", "morvantic", "propagate", "--method", method, "--days", "0.05",
                                 "--every", "600"], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        header, *lines = result.stdout.splitlines()
        first = header.split(",").index("x_m")
        return np.array([[float(v) for v in line.split(",")[first:first + 6]] for line in lines])

    taylor, rk1012 = ephemeris("taylor"), ephemeris("rk1012")
    assert taylor.shape == (9, 6)  # every 600 s over 4320 s, and the end
    assert np.abs(taylor - rk1012)[:, :3].max() < 1e-4
