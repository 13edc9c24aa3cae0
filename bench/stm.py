"""State-transition matrices: what stm=True costs beside the run without it, and heyoka's
order-1 variational system side by side.

    python bench/stm.py

One day of the ISS-like LEO and of Molniya (``peers.WORKLOADS``), rk1012 and taylor at their
default tolerances and yoshida8 and verlet at 30 s steps through ``morvantic.propagate`` (the Python API included), under the
library's point mass + J2 about z (the model heyoka integrates here) and under the default
model (J2 about the Earth's axis of date), timed round-robin, the best of the repeats. heyoka
(``tests/python/heyoka_variational.py``, from the oracles' venv) integrates the same point mass
+ J2 with ``var_ode_sys`` at order 1 and its default tolerance (machine epsilon); its time is
its ``propagate_grid`` alone, its compilation left out. The agreement column is the largest
error of each 3 x 3 block of Phi at the end against heyoka's, relative to the block's largest
entry. Prints markdown; writes nothing else.
"""

import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import morvantic  # noqa: E402
from morvantic.forces import J2, PointMass  # noqa: E402

import heyoka_variational  # noqa: E402
import peers  # noqa: E402

DAY0 = 2460370.5
SEED = [PointMass(), J2(pole="z")]
REPEATS = 15


def best(calls, repeats=REPEATS):
    """The best time of each call, taken round-robin."""
    times = [float("inf")] * len(calls)
    for _ in range(repeats):
        for k, call in enumerate(calls):
            began = time.perf_counter()
            call()
            times[k] = min(times[k], time.perf_counter() - began)
    return times


def main():
    print("| orbit, 1 day | model | method | run (ms) | stm=True (ms) | ratio | heyoka var. (ms) | "
          "stm / heyoka | Phi vs heyoka |")
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as directory:
        for name in ("leo_iss", "molniya"):
            state = np.array(peers.workload_state(name))
            answer = heyoka_variational.run(state, [0.0, 86400.0], directory, repeats=5)
            heyoka_ms = answer[1] * 1e3 if answer is not None else None
            for label, forces in (("point mass + J2 (z)", SEED), ("default (axis of date)", None)):
                for method, step in (("rk1012", None), ("taylor", None), ("yoshida8", 30.0), ("verlet", 30.0)):
                    def plain():
                        return morvantic.propagate(state, DAY0, DAY0 + 1.0, method=method, step=step, forces=forces)

                    def with_stm():
                        return morvantic.propagate(state, DAY0, DAY0 + 1.0, method=method, step=step, forces=forces,
                                                   stm=True)

                    run, stm = best([plain, with_stm])
                    agreement = "—"
                    against = "—"
                    if answer is not None and forces is SEED and step is None:
                        agreement = f"{heyoka_variational.block_error(with_stm().stm[-1], answer[0][-1]):.1e}"
                    if heyoka_ms is not None and forces is SEED and step is None:
                        against = f"{stm * 1e3 / heyoka_ms:.2f}"
                    print(f"| {name} | {label} | {method if step is None else f'{method} ({step:g} s)'} | {run * 1e3:.3f} | {stm * 1e3:.3f} | {stm / run:.1f} | "
                          f"{heyoka_ms if heyoka_ms is None else round(heyoka_ms, 3)} | {against} | {agreement} |")


if __name__ == "__main__":
    main()
