"""The extension module morvantic.morvantic_c as installed: its published declarations,
the conversions of its call wrappers and the road of a request through it."""

import importlib.metadata
import math
import shutil
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import morvantic
import morvantic.morvantic_c
from morvantic.morvantic_c import ffi, lib

SOURCE_TREE = Path(__file__).resolve().parents[2]
MODULE_FILE = Path(morvantic.morvantic_c.__file__)

MU = 3.986004418e14
LEO_RADIUS = 7.0e6
LEO_SPEED = math.sqrt(MU / LEO_RADIUS)
LEO_STATE = [LEO_RADIUS, 0.0, 0.0, 0.0, LEO_SPEED * math.cos(0.9), LEO_SPEED * math.sin(0.9)]

SIGNATURES = {
    "cast_to_solver": "Solver(*)(void *)",
    "cross": "void(*)(double *, double *, double *)",
    "dot": "double(*)(double *, double *)",
    "free_solver_solution": "void(*)(SolverSolution *)",
    "initialize_problem": "Problem(*)(double, double, double *, Spacecraft)",
    "initialize_spacecraft": "Spacecraft(*)(double)",
    "propagate_orbit": "SolverSolution *(*)(Problem, Solver, enum SolverType, double, double)",
    "rk1012": "RKSolver(*)(void)",
    "rk4": "RKSolver(*)(void)",
    "rk45": "RKSolver(*)(void)",
    "solver_toy_problem_test": "SolverSolution *(*)(void)",
    "verlet": "SymplecticSolver(*)(void)",
    "yoshida4": "SymplecticSolver(*)(void)",
    "yoshida8": "SymplecticSolver(*)(void)",
}

# name: kind, size, alignment, fields as (name, type, offset, size)
RECORDS = {
    "ButcherTableau": ("struct", 24, 8, [("A", "double(*)[25]", 0, 8), ("b", "double *", 8, 8), ("c", "double *", 16, 8)]),
    "Problem": ("struct", 88, 8, [("t0", "double", 0, 8), ("t1", "double", 8, 8),
                                  ("spacecraft", "Spacecraft", 16, 24), ("y0", "double[6]", 40, 48)]),
    "RKSolver": ("struct", 40, 8, [("weights", "ButcherTableau *", 0, 8), ("err_corr", "RKErrorCorrelation", 8, 8),
                                   ("is_adaptive", "bool", 16, 1), ("num_stages", "size_t", 24, 8),
                                   ("order", "size_t", 32, 8)]),
    "Solver": ("union", 40, 8, [("rk", "RKSolver", 0, 40), ("symplectic", "SymplecticSolver", 0, 24)]),
    "SolverSolution": ("struct", 32, 8, [("t", "double *", 0, 8), ("jd", "double *", 8, 8),
                                         ("y", "double(*)[6]", 16, 8), ("n", "size_t", 24, 8)]),
    "Spacecraft": ("struct", 24, 8, [("mass", "double", 0, 8), ("aerodynamic_area", "double", 8, 8),
                                     ("drag_coefficient", "double", 16, 8)]),
    "SymplecticSolver": ("struct", 24, 8, [("c", "double *", 0, 8), ("d", "double *", 8, 8),
                                           ("num_stages", "size_t", 16, 8)]),
}


def solver_of(constructor):
    record = constructor()
    return lib.cast_to_solver(ffi.addressof(record))


def leo_problem(t1=1.0 / 16):
    return lib.initialize_problem(0.0, t1, LEO_STATE, lib.initialize_spacecraft(1000.0))


def read_solution(solution, count):
    """The first `count` entries as numpy arrays, copied out of the C heap."""
    t = np.array(ffi.unpack(solution.t, count))
    jd = np.array(ffi.unpack(solution.jd, count))
    y = np.frombuffer(ffi.buffer(solution.y, count * ffi.sizeof("double[6]")), dtype=np.float64).reshape(count, 6)
    return t, jd, y.copy()


def bits(x):
    return struct.pack("<d", x)


# The installed module ---------------------------------------------------------------------


def test_the_installed_package_is_under_test():
    assert SOURCE_TREE not in Path(morvantic.__file__).resolve().parents
    assert MODULE_FILE.parent == Path(morvantic.__file__).parent
    assert MODULE_FILE.name == "morvantic_c.abi3.so"


def test_the_wheel_is_tagged_for_the_stable_abi():
    wheel = importlib.metadata.distribution("morvantic").read_text("WHEEL")
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    assert tags and all(tag.split("-")[1] == "abi3" for tag in tags), wheel


def test_only_the_init_entry_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", str(MODULE_FILE)], check=True, capture_output=True, text=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit_morvantic_c"]


def test_import_works_from_any_directory(tmp_path):
    code = "from morvantic.morvantic_c import ffi, lib; print(lib.dot([1,2,3],[4,5,6]))"
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, check=True, capture_output=True, text=True)
    assert out.stdout == "32.0\n"


# The published surface --------------------------------------------------------------------


def test_globals_in_published_order():
    assert list(lib.__dict__) == ["RK", "SYMPLECTIC", *SIGNATURES]
    assert (lib.RK, lib.SYMPLECTIC) == (0, 1)
    assert type(lib.RK) is int


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_declaration(name):
    assert ffi.typeof(ffi.addressof(lib, name)) is ffi.typeof(SIGNATURES[name])


@pytest.mark.parametrize("name", SIGNATURES)
def test_wrong_argument_count_is_a_type_error(name):
    arity = len(ffi.typeof(SIGNATURES[name]).args)
    for count in {arity - 1, arity + 1} - {-1}:
        with pytest.raises(TypeError, match=name):
            getattr(lib, name)(*[0.0] * count)


@pytest.mark.parametrize("name", RECORDS)
def test_record_layout(name):
    kind, size, alignment, fields = RECORDS[name]
    record = ffi.typeof(name)
    assert record is ffi.typeof(f"{kind} {name}")
    assert (record.kind, ffi.sizeof(record), ffi.alignof(record)) == (kind, size, alignment)
    assert [(n, f.type, f.offset, ffi.sizeof(f.type)) for n, f in record.fields] == [
        (n, ffi.typeof(t), offset, field_size) for n, t, offset, field_size in fields
    ]


def test_type_names_and_the_enumeration():
    typedefs, structs, unions = ffi.list_types()
    assert typedefs == ["ButcherTableau", "Problem", "RKErrorCorrelation", "RKSolver", "Solver", "SolverSolution",
                        "Spacecraft", "SymplecticSolver"]
    assert (structs, unions) == ([name for name in RECORDS if name != "Solver"], ["Solver"])
    assert ffi.typeof("RKErrorCorrelation") is ffi.typeof("double(*)(double, double(*)[6])")

    enum = ffi.typeof("enum SolverType")
    assert (enum.kind, enum.relements, ffi.sizeof(enum)) == ("enum", {"RK": 0, "SYMPLECTIC": 1}, 4)
    assert int(ffi.cast("enum SolverType", -1)) == -1  # signed
    with pytest.raises(ffi.error, match="undefined type name"):
        ffi.typeof("SolverType")


def test_direct_call_functions_have_the_c_signature():
    a, b = ffi.new("double[3]", [1, 2, 3]), ffi.new("double[3]", [4, 5, 6])
    assert ffi.addressof(lib, "dot")(a, b) == 32.0
    assert ffi.addressof(lib, "initialize_spacecraft")(5.0).mass == 5.0


# Argument and result conversions ----------------------------------------------------------


def traced_bytes(call, repeat=1):
    """Peak and net bytes that `repeat` calls take from the interpreter's allocator."""
    call()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        for _ in range(repeat):
            call()
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - before, current - before


@pytest.mark.parametrize(
    "a, b",
    [([1.0, 2.0, 3.0], [4.0, 5.0, 6.0]), ((1, 2, 3), (4, 5, 6)),
     (ffi.new("double[3]", [1, 2, 3]), ffi.new("double[3]", [4, 5, 6])),
     (ffi.new("double[]", [1, 2, 3]), [4.0, 5.0, 6.0])],
    ids=["lists", "tuples", "arrays", "array-and-list"],
)
def test_dot_takes_sequences_and_backend_arrays(a, b):
    result = lib.dot(a, b)
    assert type(result) is float and result == 32.0


HEAP_BLOCK = 81 * 8 + 8  # the scratch storage and its link word


@pytest.mark.parametrize(
    "first, second, blocks",
    [(3, 3, 0), (80, 80, 0), (81, 3, 1), (81, 81, 2)],
)
def test_scratch_storage_beyond_80_doubles_is_a_heap_block_released_by_the_call(first, second, blocks):
    a = [1.0, 2.0, 3.0] + [0.0] * (first - 3)
    b = [4.0, 5.0, 6.0] + [0.0] * (second - 3)
    assert lib.dot(a, b) == 32.0
    peak, net = traced_bytes(lambda: lib.dot(a, b))
    assert blocks * HEAP_BLOCK <= peak < blocks * HEAP_BLOCK + 640
    assert net < HEAP_BLOCK


@pytest.mark.parametrize(
    "name, args",
    [("dot", ([1.0] * 81, "x")), ("cross", ([1.0] * 81, [1.0] * 81, "x")),
     ("initialize_problem", (0.0, 1.0, [1.0] * 81, "x"))],
)
def test_a_failed_conversion_releases_the_blocks_already_taken(name, args):
    def call():
        try:
            getattr(lib, name)(*args)
        except TypeError:
            return
        pytest.fail("the conversion succeeded")

    _, net = traced_bytes(call, repeat=20)
    assert net < HEAP_BLOCK


def test_cross_writes_into_a_backend_array_but_not_into_a_list():
    as_list = [9.0, 9.0, 9.0]
    assert lib.cross([1, 2, 3], [4, 5, 6], as_list) is None
    assert as_list == [9.0, 9.0, 9.0]
    out = ffi.new("double[3]")
    lib.cross([1, 2, 3], [4, 5, 6], out)
    assert list(out) == [-3.0, 6.0, -3.0]


@pytest.mark.parametrize("value", [-1.0, 3, Fraction(1, 4), np.float64(2.5), -0.0, math.inf])
def test_doubles_convert_like_the_interpreter(value):
    mass = lib.initialize_spacecraft(value).mass
    assert bits(mass) == bits(float(value))


def test_a_string_is_refused_with_the_interpreters_error():
    with pytest.raises(TypeError) as interpreter:
        math.sqrt("1000")
    with pytest.raises(TypeError) as wrapper:
        lib.initialize_spacecraft("1000")
    assert str(wrapper.value) == str(interpreter.value)


def test_a_nan_reaches_the_library_unchanged(capfd):
    quiet_nan_with_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0]
    assert bits(lib.initialize_spacecraft(quiet_nan_with_payload).mass) == bits(quiet_nan_with_payload)

    # The driver lets a NaN step through its checks and stores the start alone; a step
    # converted to anything else would be refused or would propagate.
    solution = lib.propagate_orbit(leo_problem(), solver_of(lib.rk4), lib.RK, math.nan, 1e-6)
    assert capfd.readouterr().err == ""
    assert solution != ffi.NULL
    try:
        assert solution.n == 0 and solution.t[0] == 0.0 and list(solution.y[0]) == LEO_STATE
    finally:
        lib.free_solver_solution(solution)


def test_records_are_converted_by_value():
    problem = leo_problem()
    with pytest.raises(TypeError, match="struct Problem"):
        lib.propagate_orbit(problem.spacecraft, solver_of(lib.rk4), lib.RK, 60.0, 1e-6)
    with pytest.raises(OverflowError):
        lib.propagate_orbit(problem, solver_of(lib.rk4), 2**31, 60.0, 1e-6)

    state = ffi.new("double[6]", LEO_STATE)
    problem = lib.initialize_problem(0.0, 1.0, state, lib.initialize_spacecraft(1.0))
    state[0] = -1.0
    assert list(problem.y0) == LEO_STATE  # a copy, not a view of the caller's array


def test_cast_to_solver_copies_the_whole_union():
    rk = lib.rk4()
    copied = lib.cast_to_solver(ffi.addressof(rk))
    assert bytes(ffi.buffer(ffi.addressof(copied.rk))) == bytes(ffi.buffer(ffi.addressof(rk)))
    union = ffi.new("Solver *", {"symplectic": lib.verlet()})
    assert bytes(ffi.buffer(ffi.new("Solver *", lib.cast_to_solver(union)))) == bytes(ffi.buffer(union))


# Null pointers ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args",
    [("dot", (None, [1.0, 2.0, 3.0])), ("cross", ([1.0] * 3, [1.0] * 3, None)),
     ("initialize_problem", (0.0, 1.0, None, lib.initialize_spacecraft(1.0))), ("cast_to_solver", (None,)),
     ("free_solver_solution", (None,))],
)
def test_none_for_a_pointer_is_a_type_error(name, args):
    with pytest.raises(TypeError, match="must be a cdata pointer, not NoneType"):
        getattr(lib, name)(*args)


def test_null_pointers_are_guarded_by_the_library(capfd):
    assert math.isnan(lib.dot(ffi.NULL, [1.0, 2.0, 3.0]))
    assert math.isnan(lib.dot([1.0, 2.0, 3.0], ffi.NULL))

    out = ffi.new("double[3]", [7.0, 8.0, 9.0])
    for a, b, c in [(ffi.NULL, [1.0] * 3, out), ([1.0] * 3, ffi.NULL, out)]:
        lib.cross(a, b, c)
        assert list(out) == [7.0, 8.0, 9.0]
    lib.cross([1.0] * 3, [1.0] * 3, ffi.NULL)

    problem = lib.initialize_problem(0.0, 1.0, ffi.NULL, lib.initialize_spacecraft(1.0))
    assert (problem.t0, problem.t1, problem.spacecraft.mass) == (0.0, 1.0, 1.0)
    assert all(math.isnan(v) for v in problem.y0)

    zeroed = lib.cast_to_solver(ffi.NULL)
    assert bytes(ffi.buffer(ffi.new("Solver *", zeroed))) == bytes(40)
    assert lib.propagate_orbit(leo_problem(), zeroed, lib.RK, 60.0, 1e-6) == ffi.NULL

    assert lib.free_solver_solution(ffi.NULL) is None
    assert capfd.readouterr().err == ""


def test_a_zeroed_solver_is_refused_as_runge_kutta_and_keeps_the_state_as_symplectic():
    # Zero stages with no arrays is a valid symplectic set; the same bytes are no tableau.
    zero = lib.cast_to_solver(ffi.NULL)
    assert lib.propagate_orbit(leo_problem(), zero, lib.RK, 60.0, 1e-6) == ffi.NULL
    solution = lib.propagate_orbit(leo_problem(), zero, lib.SYMPLECTIC, 60.0, 1e-6)
    assert solution != ffi.NULL
    try:
        assert list(solution.y[solution.n - 1]) == list(leo_problem().y0)
    finally:
        lib.free_solver_solution(solution)


# Propagation through the module -----------------------------------------------------------


def test_road_of_a_typical_request():
    spacecraft = lib.initialize_spacecraft(1000.0)
    assert (spacecraft.mass, spacecraft.aerodynamic_area, spacecraft.drag_coefficient) == (1000.0, 0.0, 0.0)
    t0, t1 = 0.0, 1.0 / 16  # 5400 s, about one low orbit
    problem = lib.initialize_problem(t0, t1, LEO_STATE, spacecraft)
    rk45 = lib.rk45()
    solver = lib.cast_to_solver(ffi.addressof(rk45))

    solution = lib.propagate_orbit(problem, solver, lib.RK, 60.0, 1e-6)
    assert solution != ffi.NULL
    try:
        n = solution.n
        count = n + 1
        t, jd, y = read_solution(solution, count)
        assert (t[0], jd[0], list(y[0])) == (0.0, t0, LEO_STATE)
        assert np.all(np.diff(t) > 0) and jd[-1] == t1
        assert [solution.t[k] for k in (0, n // 2, n)] == [t[0], t[n // 2], t[n]]
        assert [solution.y[n][j] for j in range(6)] == list(y[n])
        np.testing.assert_allclose(jd, t0 + t / 86400.0, rtol=0, atol=1e-15)
    finally:
        assert lib.free_solver_solution(solution) is None

    reference = lib.propagate_orbit(problem, solver_of(lib.rk1012), lib.RK, 60.0, 1e-12)
    try:
        _, _, y_ref = read_solution(reference, reference.n + 1)
    finally:
        lib.free_solver_solution(reference)
    assert np.linalg.norm(y[-1, :3] - y_ref[-1, :3]) < 1e-2
    assert list(problem.y0) == LEO_STATE and bytes(ffi.buffer(ffi.addressof(solver.rk))) == bytes(
        ffi.buffer(ffi.addressof(rk45))
    )


def test_a_symplectic_request_stores_n_points():
    solution = lib.propagate_orbit(leo_problem(), solver_of(lib.yoshida4), lib.SYMPLECTIC, 60.0, -1.0)
    try:
        n = solution.n
        t, jd, y = read_solution(solution, n)
        assert n == 90 and t[-1] == 89 * 60.0 and list(y[0]) == LEO_STATE
    finally:
        lib.free_solver_solution(solution)


def test_the_self_test_solution_is_readable():
    solution = lib.solver_toy_problem_test()
    try:
        t, _, _ = read_solution(solution, solution.n + 1)
        assert solution.n > 0 and t[0] == 0.0 and np.all(np.diff(t) > 0)
    finally:
        lib.free_solver_solution(solution)


@pytest.mark.parametrize(
    "solver, kind, t0, t1, h0, tol, message",
    [(lib.rk4, lib.RK, 1.0, 0.0, 60.0, 1e-6, "Error: t0 > t1\n"),
     (lib.rk45, lib.RK, 0.0, 1.0, 60.0, -1e-6, "Error: tol < 0\n"),
     (lib.rk4, lib.RK, 0.0, 1.0, 0.0, 1e-6, "Error: h0 <= 0\n"),
     (lib.verlet, lib.SYMPLECTIC, 1.0, 0.0, 60.0, 1e-6, "Error: t0 > t1\n"),
     (lib.yoshida8, lib.SYMPLECTIC, 0.0, 1.0, -60.0, 1e-6, "Error: h0 <= 0\n")],
)
def test_a_refused_request_prints_its_message_and_returns_null(capfd, solver, kind, t0, t1, h0, tol, message):
    problem = lib.initialize_problem(t0, t1, LEO_STATE, lib.initialize_spacecraft(1000.0))
    result = lib.propagate_orbit(problem, solver_of(solver), kind, h0, tol)
    assert result == ffi.NULL
    assert capfd.readouterr() == ("", message)


@pytest.mark.parametrize("kind", [2, -1])
def test_an_unknown_solver_type_gives_null_silently(capfd, kind):
    assert lib.propagate_orbit(leo_problem(), solver_of(lib.rk4), kind, 60.0, 1e-6) == ffi.NULL
    assert capfd.readouterr() == ("", "")


def test_other_threads_run_while_a_propagation_is_in_the_library():
    # With a switch interval this long the interpreter never preempts this thread between
    # setting the flag and entering the call: the observer can only see the flag raised if
    # the call gave up the interpreter lock.
    problem = lib.initialize_problem(0.0, 2.0, LEO_STATE, lib.initialize_spacecraft(1000.0))
    solver = solver_of(lib.rk4)
    in_call, finished, seen = [False], threading.Event(), []

    def observe():
        while not finished.is_set():
            seen.append(in_call[0])
            time.sleep(0.001)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    observer = threading.Thread(target=observe)
    try:
        observer.start()
        in_call[0] = True
        solution = lib.propagate_orbit(problem, solver, lib.RK, 1.0, 1e-6)
        in_call[0] = False
        finished.set()
        observer.join()
    finally:
        finished.set()
        sys.setswitchinterval(interval)
    try:
        assert solution != ffi.NULL and solution.n >= 2 * 86400
    finally:
        lib.free_solver_solution(solution)
    assert any(seen)
