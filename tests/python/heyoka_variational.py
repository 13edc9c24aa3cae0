"""heyoka's order-1 variational equations of the point mass and J2 about z, run from the oracles'
interpreter (``/work/shared/oracles``): ``python heyoka_variational.py QUERY.json ANSWER.json``.
The query holds mu, radius, j2, the state and the times; the answer Phi (n, 6, 6) at them, the
states, and the seconds heyoka's propagate_grid took (its compilation left out). Used by
tests/python/test_stm.py and bench/stm.py."""

import json
import os
import sys
import time

PYTHON = os.environ.get("ORACLE_PYTHON", "/work/oracle-venv/bin/python")


def main(query, answer):
    import heyoka as hy
    import numpy as np

    hy.llvm_state.set_diskcache_enabled(False)
    with open(query) as stream:
        q = json.load(stream)
    mu, radius, j2 = q["mu"], q["radius"], q["j2"]
    x, y, z, vx, vy, vz = hy.make_vars("x", "y", "z", "vx", "vy", "vz")
    r2 = x * x + y * y + z * z
    r = hy.sqrt(r2)
    k = 1.5 * mu * j2 * radius * radius / (r2 * r2 * r)
    s = 5.0 * z * z / r2
    acceleration = [-mu * x / (r2 * r) + k * x * (s - 1.0), -mu * y / (r2 * r) + k * y * (s - 1.0),
                    -mu * z / (r2 * r) + k * z * (s - 3.0)]
    system = [(x, vx), (y, vy), (z, vz)] + list(zip((vx, vy, vz), acceleration))
    integrator = hy.taylor_adaptive(hy.var_ode_sys(system, hy.var_args.vars, order=1), q["state"],
                                    compact_mode=True)
    start, grid = integrator.state.copy(), np.array(q["times"], dtype=float)
    seconds = float("inf")
    for _ in range(q.get("repeats", 1)):  # the best of the repeats, each from the start
        integrator.state[:] = start
        integrator.time = 0.0
        began = time.perf_counter()
        states = integrator.propagate_grid(grid)[-1]
        seconds = min(seconds, time.perf_counter() - began)
    with open(answer, "w") as stream:
        json.dump({"phi": states[:, 6:42].reshape(-1, 6, 6).tolist(), "y": states[:, :6].tolist(),
                   "seconds": seconds}, stream)


def block_error(phi, reference):
    """The largest error in each 3 x 3 block of Phi relative to that block's largest entry."""
    import numpy as np

    worst = 0.0
    for r in (slice(0, 3), slice(3, 6)):
        for c in (slice(0, 3), slice(3, 6)):
            worst = max(worst, np.abs(phi[r, c] - reference[r, c]).max() / np.abs(reference[r, c]).max())
    return worst


def run(state, times, directory, repeats=1):
    """Phi at ``times`` and heyoka's seconds (the best of ``repeats``), or None where the oracles'
    interpreter or heyoka is absent."""
    import subprocess

    from morvantic._engine import lib

    if not os.path.exists(PYTHON):
        return None
    query, answer = os.path.join(directory, "query.json"), os.path.join(directory, "answer.json")
    with open(query, "w") as stream:
        json.dump({"mu": lib.EARTH_MU, "radius": lib.EARTH_RADIUS, "j2": lib.EARTH_J2,
                   "state": [float(v) for v in state], "times": [float(t) for t in times], "repeats": repeats},
                  stream)
    result = subprocess.run([PYTHON, os.path.abspath(__file__), query, answer], capture_output=True, text=True)
    if result.returncode:
        return None
    with open(answer) as stream:
        made = json.load(stream)
    import numpy as np

    return np.array(made["phi"]), made["seconds"]


if __name__ == "__main__":
    main(*sys.argv[1:3])
