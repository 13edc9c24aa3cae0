"""The module and the package under load: many threads at once, an address space too small for
the requested points, and a long run of small propagations."""

import gc
import os
import re
import resource
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import morvantic
from morvantic.morvantic_c import ffi, lib

METHODS = tuple(morvantic.INTEGRATORS)
SYMPLECTIC = tuple(name for name in METHODS if morvantic.INTEGRATORS[name].family == "symplectic")
WITH_RECORD = tuple(name for name in METHODS if morvantic.INTEGRATORS[name].solver is not None)  # not Taylor
# A low-order pair measures its error per unit step: a tighter tolerance gives it a similar step count.
TOLS = {name: 1e-8 if method.adaptive and method.order < 8 else 1e-6
        for name, method in morvantic.INTEGRATORS.items() if name not in SYMPLECTIC}


def orbit(index):
    """A different low orbit for each index, so that results crossing threads would show."""
    return morvantic.state_from_elements(7.0e6 + 1.0e4 * index, 0.001 * index, 0.1 * index, 0.2, 0.3, 0.05 * index)


def solver_of(method):
    """A Solver built by the method's published constructor (the registry's record for a method
    the published module does not declare) and copied through cast_to_solver."""
    if not hasattr(lib, method):
        return lib.cast_to_solver(morvantic.INTEGRATORS[method].solver)
    record = getattr(lib, method)()
    if method in SYMPLECTIC:
        return lib.cast_to_solver(ffi.new("Solver *", {"symplectic": record}))
    return lib.cast_to_solver(ffi.addressof(record))


def solution_bytes(solution, symplectic):
    """The solution's points as bytes; the solution is freed."""
    assert solution != ffi.NULL
    try:
        count = max(solution.n, 1) if symplectic else solution.n + 1
        return (solution.n, ffi.buffer(solution.t, 8 * count)[:], ffi.buffer(solution.jd, 8 * count)[:],
                ffi.buffer(solution.y, 48 * count)[:])
    finally:
        lib.free_solver_solution(solution)


def workload(index, rounds=4):
    """Everything the module offers, then the package, on the orbit of ``index``."""
    state = orbit(index).tolist()
    results = []
    for _ in range(rounds):
        spacecraft = lib.initialize_spacecraft(500.0 + index)
        problem = lib.initialize_problem(0.0, 0.05, state, spacecraft)
        results.append((lib.dot(state[:3], state[3:]), bytes(ffi.buffer(ffi.new("Problem *", problem)))))
        product = ffi.new("double[3]")
        lib.cross(state[:3], state[3:], product)
        results.append(tuple(product))
        for method in WITH_RECORD:
            symplectic = method in SYMPLECTIC
            solver_type = lib.SYMPLECTIC if symplectic else lib.RK
            solution = lib.propagate_orbit(problem, solver_of(method), solver_type, 60.0, TOLS.get(method, 0.0))
            results.append(solution_bytes(solution, symplectic))
        results.append(solution_bytes(lib.solver_toy_problem_test(), False))
        for method in METHODS:
            trajectory = morvantic.propagate(state, 2460000.5, 2460000.55, method=method, step=45.0)
            results.append((trajectory.t.tobytes(), trajectory.jd.tobytes(), trajectory.y.tobytes()))
    return results


def race(threads=16):
    """The workload on ``threads`` threads started together, then on one index after another."""
    parallel = [None] * threads
    barrier = threading.Barrier(threads)
    failures = []

    def run(index):
        try:
            barrier.wait()
            parallel[index] = workload(index)
        except BaseException as exc:
            failures.append(exc)

    pool = [threading.Thread(target=run, args=(index,)) for index in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    assert not failures, failures
    serial = [workload(index) for index in range(threads)]
    assert [index for index in range(threads) if parallel[index] != serial[index]] == []
    assert len({tuple(results) for results in serial}) == threads  # the orbits really differ
    print(f"{threads} threads: the serial results, bit for bit")


def lower_address_space(limit):
    """The soft address-space limit lowered to ``limit`` (or the hard limit, if lower); the hard
    limit as it was, since a process may lower it but never raise it again."""
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = limit if hard == resource.RLIM_INFINITY else min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


# Under ``ulimit -v`` (a hard limit set by the shell) as well as without one.
HARD_LIMITS = [None, 48 << 30]


def hard_limited(limit):
    """A preexec_fn that sets the hard address-space limit of a child, or None. Under a
    sanitizer's runtime (tools/leak-check preloads LeakSanitizer) the limit is not tried: the
    runtime reserves address space of its own beyond it, and the child dies before it starts."""
    if limit is None:
        return None
    if "san" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("a sanitizer's runtime reserves more address space than a hard limit leaves")
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.mark.parametrize("hard_limit", HARD_LIMITS, ids=["unlimited", "ulimit-v"])
def test_sixteen_threads_give_the_serial_results_bit_for_bit(hard_limit):
    # In a fresh interpreter, so that the threads make the first call of every constructor.
    child = subprocess.run([sys.executable, __file__], capture_output=True, text=True, timeout=120,
                           preexec_fn=hard_limited(hard_limit))
    assert child.returncode == 0, child.stdout + child.stderr
    assert "16 threads: the serial results, bit for bit" in child.stdout


# Memory exhaustion --------------------------------------------------------------------------

# In a child process: its address space is limited to what it already maps plus HEADROOM, so
# that a solution of POINTS points (64 bytes each) passes the package's estimate of physical
# memory yet cannot be allocated. What stays allocated is glibc's count of bytes in use; the
# address space itself may grow by the arena glibc reserves when an allocation fails.
EXHAUSTION = textwrap.dedent("""
    import ctypes, resource, sys
    import morvantic

    HEADROOM, POINTS, METHOD = 384 << 20, 20_000_000, sys.argv[1]

    class MallocInfo(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                    "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallocInfo

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    def mapped():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    state = [7.0e6, 0.0, 0.0, 0.0, 4690.8, 5910.6]
    morvantic.propagate(state, 0.0, 0.01, method=METHOD, step=60.0)  # warm-up: every lazy allocation
    # The soft limit alone: a hard limit set already (ulimit -v) may not be raised again.
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = mapped() + HEADROOM
    resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))
    before = in_use()
    try:
        morvantic.propagate(state, 0.0, POINTS / 86400.0, method=METHOD, step=1.0)
    except MemoryError as exc:
        print("MemoryError:", exc)
    else:
        sys.exit("no MemoryError")
    print("bytes in use grew by", in_use() - before)
    assert in_use() - before < 1 << 20, "the failed propagation left memory allocated"
    trajectory = morvantic.propagate(state, 0.0, 0.05, method=METHOD, step=60.0)
    print("afterwards", len(trajectory), "points")
""")


def sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return re.search(r"/lib(a|l|t|hwa)san\.so", maps.read()) is not None


@pytest.mark.parametrize("hard_limit", HARD_LIMITS, ids=["unlimited", "ulimit-v"])
@pytest.mark.parametrize("method", ["yoshida8", "rk4"])  # one allocation up front; growth by doubling
def test_points_beyond_the_address_space_give_memory_error_and_the_process_goes_on(method, hard_limit):
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 4 << 30:
        pytest.skip("the package's estimate refuses this span on a machine under 4 GiB")
    if sanitizer_loaded():
        pytest.skip("a sanitizer's allocator cannot run under an address-space limit")
    child = subprocess.run([sys.executable, "-c", EXHAUSTION, method], capture_output=True, text=True, timeout=120,
                           preexec_fn=hard_limited(hard_limit))
    print(child.stdout)
    assert child.returncode == 0, child.stdout + child.stderr
    # The budget takes the address-space limit into account; an allocation refused says as much.
    assert re.search(r"MemoryError: the '\w+' propagation from .* holds \d+ points.* budget", child.stdout)
    assert int(child.stdout.split("afterwards ")[1].split()[0]) > 70


# A cadence holds what its samples need: rooms of 65,536 points a chunk once took 1.5 GB of
# address space for 100 days of rk45 with 144,001 samples (9 MB).
CADENCE = textwrap.dedent("""
    import resource, sys
    import morvantic

    state = [7.0e6, 0.0, 0.0, 0.0, 4690.8, 5910.6]
    morvantic.propagate(state, 0.0, 0.01, method="verlet", every=60.0)  # warm-up: every lazy allocation
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (512 << 20), resource.RLIM_INFINITY))
    run = morvantic.propagate(state, 0.0, 100.0, method="rk45", every=60.0, impact=False)
    print("samples", len(run))
    run = morvantic.propagate(state, 0.0, 30.0, method="rk45", every=60.0, impact=False, events=[morvantic.events.Node()])
    print("samples", len(run), "events", len(run.events))
""")


def test_a_cadence_under_an_address_space_limit_holds_what_its_samples_need():
    if sanitizer_loaded():
        pytest.skip("a sanitizer's allocator cannot run under an address-space limit")
    child = subprocess.run([sys.executable, "-c", CADENCE], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.split() == ["samples", "144001", "samples", "43201", "events", child.stdout.split()[-1]]
    assert int(child.stdout.split()[-1]) > 850  # two nodes an orbit


# Fleets contending for one directory --------------------------------------------------------


def test_fleets_racing_for_one_directory_and_interrupted_leave_one_whole_dataset(tmp_path):
    """Rounds of four runs at once into one directory, every other one interrupted mid-run: in
    each, at most one run wins, the others are refused, and the dataset afterwards is exactly
    the winner's, or the one before where the winner was interrupted."""
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pyarrow")
    import json

    import pyarrow.dataset as ds

    from morvantic.distributed import fleet_files, propagate_fleet

    out = tmp_path / "out"
    leo = [[7e6 + 1e4 * k, 0.0, 0.0, 0.0, 7500.0, 100.0] for k in range(24)]

    def ids_in(path):
        return sorted(set(ds.dataset(path, format="parquet").to_table().column("id").to_pylist()))

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        expected = None
        for round_ in range(4):
            outcomes = {}
            interrupt = round_ % 2 == 1

            def run(name):
                def maybe_stop(count):
                    if interrupt:
                        raise KeyboardInterrupt

                try:
                    outcomes[name] = propagate_fleet(leo, 0.0, duration=1800.0, chunk_size=2, output=out,
                                                     overwrite=True, client=client, progress=maybe_stop,
                                                     ids=[f"{name}-{k}" for k in range(len(leo))])
                except (FileExistsError, KeyboardInterrupt) as exc:
                    outcomes[name] = exc

            threads = [threading.Thread(target=run, args=(f"r{round_}t{k}",)) for k in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            winners = [name for name, outcome in outcomes.items() if not isinstance(outcome, BaseException)]
            assert len(winners) <= 1 and not interrupt or not winners, outcomes
            stopped = [name for name, outcome in outcomes.items() if isinstance(outcome, KeyboardInterrupt)]
            assert len(winners) + len(stopped) >= 1
            if winners:
                expected = sorted(f"{winners[0]}-{k}" for k in range(len(leo)))
            # A task running when its run stopped goes on in its worker, writing nothing that stays.
            deadline = time.monotonic() + 60
            while any(client.run(lambda dask_worker: dask_worker.state.executing_count).values()):
                assert time.monotonic() < deadline
                time.sleep(0.01)
            if expected is not None:
                assert ids_in(out) == expected
                assert len(fleet_files(out)) == len(json.loads((out / "_fleet.json").read_text())["files"])
            left = [name for name in os.listdir(out) if name.startswith(".") or name == "_fleet.lock"]
            assert not left if winners else not [name for name in left if not name.startswith(".staged-")], left


# Resident memory over many propagations --------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def small_propagations(count):
    """Tiny propagations with every method, one in ten ending in PropagationError (its state
    turns non-finite at once), so that both the result and the error path are repeated."""
    state = orbit(1).tolist()
    doomed = [5e-324, 0.0, 0.0, 0.0, 0.0, 0.0]
    for k in range(count):
        method = METHODS[k % len(METHODS)]
        if k % 10 == 9:
            try:
                morvantic.propagate(doomed, 0.0, 1e-3, method=method, step=60.0, impact=False)
            except morvantic.PropagationError:
                pass
            else:
                raise AssertionError("the doomed state propagated")
        else:
            morvantic.propagate(state, 0.0, 1e-3, method=method, step=60.0)


def resident_growth(count):
    """Resident memory gained by ``count`` small propagations after a warm-up."""
    small_propagations(10_000)  # warm-up: caches, interned objects, allocator arenas
    gc.collect()
    before = resident_bytes()
    small_propagations(count)
    gc.collect()
    return resident_bytes() - before


def test_resident_memory_stays_flat_over_100000_propagations():
    if sanitizer_loaded():
        pytest.skip("a sanitizer's allocator keeps memory of its own; the leak check measures leaks there")
    # In an interpreter of its own: threads other tests leave running (a Dask client's) allocate
    # while this one measures.
    child = subprocess.run([sys.executable, __file__, "resident"], capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stdout + child.stderr
    growth = int(child.stdout.split()[-1])
    print(f"resident memory growth {growth / 2**10:.0f} KiB")
    # A leak of a single 10-entry solution (about 700 bytes) per call would be 70 MB.
    assert growth < 2 << 20


if __name__ == "__main__" and sys.argv[1:] == ["resident"]:
    print(resident_growth(100_000))
elif __name__ == "__main__":
    if not sanitizer_loaded():  # a fault that lets propagations run away fails instead of filling memory
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        lower_address_space(mapped + (2 << 30))
    race()
