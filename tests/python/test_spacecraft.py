"""The spacecraft's parameters: under gravity alone the area and the drag coefficient do nothing
and the mass changes rounding only; under drag they act."""

import dataclasses
import warnings

import numpy as np
import pytest

from morvantic import INTEGRATORS as METHODS, Spacecraft, propagate, spacecraft, state_from_elements
from morvantic.forces import Drag, J2, PointMass

LEO = state_from_elements(6778137.0, 0.0005, 51.64, 30.0, 40.0, 0.0, degrees=True)


@pytest.fixture
def fresh_process(monkeypatch):
    """As if no warning had been given yet in this process."""
    monkeypatch.setattr(spacecraft, "_warned", set())


def test_the_defaults_and_a_zero_area_or_coefficient_warn_of_nothing(fresh_process):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Spacecraft()
        Spacecraft(mass=420000.0, aerodynamic_area=0.0, drag_coefficient=-0.0)


def test_area_and_drag_coefficient_warn_no_more_they_act_through_drag():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        craft = Spacecraft(mass=100.0, aerodynamic_area=2.0, drag_coefficient=2.2)
    start = "2024-03-01T00:00:00"
    plain = propagate(LEO, start, duration=3600.0, spacecraft=craft)
    dragged = propagate(LEO, start, duration=3600.0, spacecraft=craft,
                        forces=[PointMass(), J2(), Drag("exponential")])
    assert 1e-3 < np.linalg.norm(dragged.y[-1, :3] - plain.y[-1, :3]) < 1e3


def test_area_and_drag_change_no_bit():
    plain = propagate(LEO, 0.0, 0.1, method="rk45")
    dragged = propagate(LEO, 0.0, 0.1, method="rk45",
                        spacecraft=Spacecraft(aerodynamic_area=25.0, drag_coefficient=2.2))
    assert dragged.y.tobytes() == plain.y.tobytes() and dragged.t.tobytes() == plain.t.tobytes()


@pytest.mark.parametrize("method", METHODS)
def test_the_mass_changes_the_result_by_rounding_only(method):
    plain = propagate(LEO, 0.0, 1.0, method=method, step=60.0).y[-1, :3]
    for mass in (1e-3, 420000.0, 1e9):
        heavy = propagate(LEO, 0.0, 1.0, method=method, step=60.0, spacecraft=Spacecraft(mass=mass)).y[-1, :3]
        assert np.linalg.norm(heavy - plain) < 1e-4  # metres after a day of LEO: rounding, not physics
