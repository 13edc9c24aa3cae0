"""The spacecraft's parameters: only gravity acts, so the area and the drag coefficient do nothing
(a nonzero value is warned about, once per process each) and the mass changes rounding only."""

import dataclasses
import warnings

import numpy as np
import pytest

from morvantic import INTEGRATORS as METHODS, Spacecraft, propagate, spacecraft, state_from_elements
from morvantic.spacecraft import IgnoredParameterWarning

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


@pytest.mark.parametrize("name", ["aerodynamic_area", "drag_coefficient"])
def test_a_nonzero_value_warns_once_per_process(name, fresh_process):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")  # the once is the module's own, not the filter's
        first = Spacecraft(**{name: 2.2})
        Spacecraft(**{name: 3.0})
        dataclasses.replace(first, mass=10.0)
    assert [type(w.message) for w in caught] == [IgnoredParameterWarning]
    message = str(caught[0].message)
    assert f"{name}=2.2" in message and "no effect" in message and "no drag" in message
    assert caught[0].filename == __file__  # points at the caller's line
    assert issubclass(IgnoredParameterWarning, UserWarning)


def test_each_parameter_warns_once_on_its_own(fresh_process):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Spacecraft(aerodynamic_area=10.0, drag_coefficient=2.2)
        Spacecraft(aerodynamic_area=1.0, drag_coefficient=1.0)
    assert sorted(str(w.message).split("=")[0] for w in caught) == ["Spacecraft(aerodynamic_area",
                                                                    "Spacecraft(drag_coefficient"]


def test_a_refused_value_raises_before_any_warning(fresh_process):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="mass"):
            Spacecraft(mass=0.0, aerodynamic_area=1.0)
        with pytest.raises(ValueError, match="drag_coefficient"):
            Spacecraft(aerodynamic_area=1.0, drag_coefficient=-1.0)
    assert spacecraft._warned == set()


@pytest.mark.filterwarnings("ignore::morvantic.spacecraft.IgnoredParameterWarning")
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
