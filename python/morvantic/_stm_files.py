"""The command line's ``--stm FILE``: the state-transition matrix at each point of the ephemeris,
Phi(t, t0) = d y(t) / d y(t0) in GCRF, m and m/s, one row per point (CSV) or one object per
point (JSON), its entries row by row: ``stm_ij`` is d y_i(t) / d y_j(t0)."""

import json

import numpy as np

COLUMNS = [f"stm_{i}{j}" for i in range(6) for j in range(6)]


def write(stream, ephemeris, as_json=False):
    """Writes Phi at ``ephemeris``'s points (a ``formats.Ephemeris`` of a trajectory run with
    stm=True) to the text ``stream``; returns the rows written."""
    trajectory = ephemeris.trajectory
    rows = 0
    if as_json:
        stream.write('{"frame": "GCRF", "units": "m, m/s", "points": [')
    else:
        stream.write(",".join(["t", "jd"] + COLUMNS) + "\n")
    for t, jd, _ in ephemeris.chunks(states=False):
        phi = trajectory.sample_stm(t).reshape(len(t), 36)
        for k in range(len(t)):
            if as_json:
                stream.write(("," if rows else "") + "\n " + json.dumps(
                    {"t": float(t[k]), "jd": float(jd[k]), "stm": phi[k].reshape(6, 6).tolist()}))
            else:
                stream.write(",".join(map(repr, [float(t[k]), float(jd[k])] + phi[k].tolist())) + "\n")
            rows += 1
    if as_json:
        stream.write("\n]}\n")
    return rows


def read(path):
    """(t, jd, phi (n, 6, 6)) from a file ``write`` made."""
    with open(path) as stream:
        if path.lower().endswith(".json"):
            points = json.load(stream)["points"]
            return (np.array([p["t"] for p in points]), np.array([p["jd"] for p in points]),
                    np.array([p["stm"] for p in points]).reshape(-1, 6, 6))
        table = np.loadtxt(stream, delimiter=",", skiprows=1, ndmin=2)
    return table[:, 0], table[:, 1], table[:, 2:].reshape(-1, 6, 6)
