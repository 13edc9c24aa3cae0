"""States relative to a reference orbit in its radial, transverse, normal (RTN) axes.

R points from the Earth's centre to the reference, N along its angular momentum and T = N x R
(along-track for a near-circular orbit). The relative position is (r - r_ref) in those axes;
the relative velocity is its rate as seen turning with them, (v - v_ref) - w x (r - r_ref) in
those axes, with w = r_ref x v_ref / |r_ref|^2 the axes' rate about N (their turning about R,
from the perturbations, is left out: below 1e-9 rad/s for gravity and drag in LEO).
"""

import numpy as np

__all__ = ["rtn", "rtn_axes"]


def rtn_axes(reference):
    """The (n, 3, 3) matrices whose rows are R, T and N of the reference states (n, 6)."""
    r, v = reference[:, :3], reference[:, 3:]
    radial = r / np.linalg.norm(r, axis=1)[:, None]
    h = np.cross(r, v)
    normal = h / np.linalg.norm(h, axis=1)[:, None]
    return np.stack((radial, np.cross(normal, radial), normal), axis=1)


def rtn(states, reference):
    """(n, 6) states relative to ``reference`` (n, 6), both GCRF, in the reference's RTN axes."""
    if not (np.isfinite(reference).all() and np.all(np.linalg.norm(np.cross(reference[:, :3], reference[:, 3:]),
                                                                   axis=1) > 0.0)):
        raise ValueError("the reference orbit must be finite, with r and v not parallel (RTN axes undefined)")
    axes = rtn_axes(reference)
    dr, dv = states[:, :3] - reference[:, :3], states[:, 3:] - reference[:, 3:]
    rate = np.cross(reference[:, :3], reference[:, 3:]) / np.einsum("ij,ij->i", reference[:, :3],
                                                                  reference[:, :3])[:, None]
    dv = dv - np.cross(rate, dr)
    return np.concatenate((np.einsum("nij,nj->ni", axes, dr), np.einsum("nij,nj->ni", axes, dv)), axis=1)
