"""The method registry against the compiled library's records, and the constants and force model
the package takes from the library."""

import pathlib

import numpy as np
import pytest

import morvantic
from morvantic import INTEGRATORS as METHODS, methods
from morvantic._engine import ffi as engine_ffi
from morvantic._engine import lib as engine
from morvantic.force_model import acceleration
from morvantic.morvantic_c import ffi, lib


def library_methods():
    """(name, family, record) of every method in the library's own list, read afresh; the record
    is None for a method without one (Taylor)."""
    listed = []
    for index in range(engine.morvantic_method_count()):
        name = engine_ffi.string(engine.morvantic_method_name(index)).decode()
        address = int(engine_ffi.cast("uintptr_t", engine.morvantic_method_record(index)))
        record = ffi.cast("Solver *", address)[0] if address else None
        listed.append((name, engine.morvantic_method_family(index), record))
    return listed


def test_past_the_end_of_the_list_is_null():
    count = engine.morvantic_method_count()
    assert engine.morvantic_method_name(count) == engine_ffi.NULL
    assert engine.morvantic_method_record(count) == engine_ffi.NULL
    assert engine.morvantic_method_family(count) == -1


def record_data(record, family):
    """What a record holds, pointers followed: the data two copies of a method must share."""
    if family == lib.RK:
        stages, tableau = record.num_stages, record.weights
        rows = [list(tableau.A[i][0:i]) for i in range(stages)]
        return (bool(record.is_adaptive), stages, record.order, rows, list(tableau.b[0:stages]),
                list(tableau.c[0:stages]))
    return record.num_stages, list(record.c[0:record.num_stages]), list(record.d[0:record.num_stages])


@pytest.mark.parametrize("name, family, record", library_methods(), ids=lambda v: v if isinstance(v, str) else "")
def test_every_row_states_what_its_record_says(name, family, record):
    method = METHODS[name]
    assert method.name == name
    assert method.solver_type == family
    if family == engine.TAYLOR:
        # No record, and no published constructor: the engine alone runs it.
        assert record is None and method.solver is None and not hasattr(lib, name)
        assert method.family == methods.TAYLOR and method.adaptive and method.stages == method.order
        assert method.order == engine.morvantic_taylor_order(method.default_tol, 6778137.0)
        assert method.default_step > 0 and method.description
        return
    if family == lib.RK:
        assert method.family == methods.RUNGE_KUTTA
        assert (method.adaptive, method.stages, method.order) == (bool(record.rk.is_adaptive),
                                                                  record.rk.num_stages, record.rk.order)
        assert record_data(method.solver.rk, family) == record_data(record.rk, family)
    else:
        assert method.family == methods.SYMPLECTIC and not method.adaptive
        assert method.stages == record.symplectic.num_stages
        assert record_data(method.solver.symplectic, family) == record_data(record.symplectic, family)
    assert method.default_step > 0 and method.description and method.order >= 1
    # The published constructor of the same name, where there is one, builds the same data.
    if hasattr(lib, name):
        own = method.solver.rk if family == lib.RK else method.solver.symplectic
        assert record_data(getattr(lib, name)(), family) == record_data(own, family)


def test_the_registry_lists_the_library_in_its_order():
    assert list(METHODS) == [name for name, _, _ in library_methods()]


def test_the_readme_method_table_is_the_registry():
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    if not readme.exists():
        pytest.skip("no README beside the tests")
    assert methods.markdown_table() in readme.read_text(encoding="utf-8"), \
        "regenerate the README's method table with: python -c 'import morvantic.methods as m; print(m.markdown_table())'"


def test_constants_are_the_library_values_and_the_documented_ones():
    documented = {"EARTH_MU": 3.986004418e14, "EARTH_J2": 1.08263e-3, "EARTH_RADIUS": 6378137.0,
                  "SECONDS_PER_DAY": 86400.0}
    for name, value in documented.items():
        assert getattr(morvantic, name) == getattr(engine, name) == value, name


@pytest.mark.parametrize("mass", [1000.0, 3.0, 1e-3])
def test_one_verlet_step_from_the_engine_accelerations_is_the_library_step(mass):
    """The accelerations the package uses are those the published drivers integrate: one
    velocity Verlet step written out here gives the library's bits."""
    state = [6778137.0, 1234.5, -2500.25, 1.5, 4786.0, 6036.0]
    h = 60.0
    x, v = np.array(state[:3]), np.array(state[3:])
    v = v + (acceleration(x, mass) * 0.5) * h  # drift 0, kick h/2
    x = x + (v * 1.0) * h  # drift h
    v = v + (acceleration(x, mass) * 0.5) * h  # kick h/2
    problem = lib.initialize_problem(0.0, 1.5 * h / 86400.0, state, lib.initialize_spacecraft(mass))
    solution = lib.propagate_orbit(problem, METHODS["verlet"].solver[0], lib.SYMPLECTIC, h, 0.0)
    try:
        assert solution.n == 2
        assert list(solution.y[1]) == x.tolist() + v.tolist()
    finally:
        lib.free_solver_solution(solution)


def test_accelerations_over_arrays_keep_their_shape_and_refuse_other_shapes():
    positions = np.array([[[7e6, 0.0, 0.0], [0.0, 0.0, 7e6]]])
    out = acceleration(positions)
    assert out.shape == positions.shape
    assert out[0, 1].tolist() == acceleration(positions[0, 1]).tolist()
    assert acceleration(np.empty((0, 3))).shape == (0, 3)
    with pytest.raises(ValueError, match=r"\(\.\.\., 3\)"):
        acceleration([1.0, 2.0])
