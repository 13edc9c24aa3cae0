"""Classical Keplerian elements of elliptic Earth orbits, with ``EARTH_MU``.

Elements are ``(a, e, i, raan, argp, nu)``: semi-major axis (m), eccentricity, inclination,
right ascension of the ascending node, argument of periapsis and true anomaly (radians, or
degrees with ``degrees=True``). Inclination lies in [0, pi]; the other angles in [0, 2 pi).

Where an angle is undefined it is fixed by convention, so that every elliptic state has one
element set and ``state_from_elements`` of that set gives the state back:

- equatorial orbits (inclination 0 or pi to within 1e-11 rad): ``raan`` = 0, and the node
  line is taken along the x axis, so ``argp`` is the longitude of periapsis;
- circular orbits (eccentricity below 1e-11): ``argp`` = 0 and ``nu`` is the argument of
  latitude, the angle from the node line to the position in the direction of motion;
- circular equatorial orbits: both, so ``nu`` is the true longitude measured from the x axis.

>>> import numpy as np
>>> state = state_from_elements(7000e3, 0.0, 0.0, 0.0, 0.0, 0.0)
>>> state[:3]
array([7000000.,       0.,       0.])
>>> a, e, i, raan, argp, nu = elements_from_state(state_from_elements(
...     6778137.0, 0.0005, 51.64, 120.0, 30.0, 45.0, degrees=True), degrees=True)
>>> print(f"{a:.3f} {e:.7f} {i:.10f} {nu:.10f}")
6778137.000 0.0005000 51.6400000000 45.0000000000
"""

import numpy as np

from ._checks import real_array, require_finite
from .constants import EARTH_MU

__all__ = ["state_from_elements", "elements_from_state"]

_SINGULAR = 1e-11
_TWO_PI = 2.0 * np.pi


def _dot(u, w):
    return np.einsum("...k,...k->...", u, w)


def _angle_about(u, w, axis):
    """Angle from u to w, positive in the sense of rotation about ``axis``, in [0, 2 pi)."""
    angle = np.mod(np.arctan2(_dot(np.cross(u, w), axis), _dot(u, w)), _TWO_PI)
    return np.where(angle == _TWO_PI, 0.0, angle)  # a tiny negative angle rounds up to 2 pi


def _first_index(mask):
    if mask.ndim == 0:
        return ""
    return f" at index {tuple(int(k) for k in np.argwhere(mask)[0])}"


def state_from_elements(a, e, i, raan, argp, nu, *, degrees=False):
    """State ``(x, y, z, vx, vy, vz)`` in m and m/s of the given classical elements.

    The arguments broadcast against each other like numpy arrays; the result has their
    common shape with a trailing axis of 6. ``a`` must be positive, ``0 <= e < 1`` and the
    inclination within [0, pi] (or [0, 180] with ``degrees=True``).
    """
    a, e, i, raan, argp, nu = np.broadcast_arrays(*(real_array(name, value) for name, value in (
        ("a", a), ("e", e), ("i", i), ("raan", raan), ("argp", argp), ("nu", nu))))
    for name, value in (("a", a), ("e", e), ("i", i), ("raan", raan), ("argp", argp), ("nu", nu)):
        require_finite(name, value, "finite")
    if degrees:
        i, raan, argp, nu = np.deg2rad(i), np.deg2rad(raan), np.deg2rad(argp), np.deg2rad(nu)
    if not (a > 0).all():
        raise ValueError(f"a must be a positive semi-major axis in metres{_first_index(~(a > 0))}")
    if not ((e >= 0) & (e < 1)).all():
        raise ValueError(f"e must lie in [0, 1) (elliptic orbits){_first_index(~((e >= 0) & (e < 1)))}")
    if not ((i >= 0) & (i <= np.pi)).all():
        limit = "[0, 180] degrees" if degrees else "[0, pi] radians"
        raise ValueError(f"i must lie in {limit}{_first_index(~((i >= 0) & (i <= np.pi)))}")

    p = a * ((1.0 - e) * (1.0 + e))  # semi-latus rectum; the factored form keeps digits as e nears 1
    cos_nu, sin_nu = np.cos(nu), np.sin(nu)
    r = p / (1.0 + e * cos_nu)
    speed = np.sqrt(EARTH_MU / p)
    cos_o, sin_o = np.cos(raan), np.sin(raan)
    cos_w, sin_w = np.cos(argp), np.sin(argp)
    cos_i, sin_i = np.cos(i), np.sin(i)
    # Periapsis direction P and the in-plane normal Q, in the Earth-centred frame.
    P = np.stack([cos_o * cos_w - sin_o * sin_w * cos_i, sin_o * cos_w + cos_o * sin_w * cos_i, sin_w * sin_i], -1)
    Q = np.stack([-cos_o * sin_w - sin_o * cos_w * cos_i, -sin_o * sin_w + cos_o * cos_w * cos_i, cos_w * sin_i], -1)
    position = (r * cos_nu)[..., None] * P + (r * sin_nu)[..., None] * Q
    velocity = (-speed * sin_nu)[..., None] * P + (speed * (e + cos_nu))[..., None] * Q
    state = np.concatenate([position, velocity], axis=-1) + 0.0  # + 0.0 turns a -0.0 into 0.0
    require_finite("the state of these elements", state, "finite (a is too small or too large)")
    return state


def elements_from_state(state, *, degrees=False):
    """Classical elements ``(a, e, i, raan, argp, nu)`` of one state or an array of states.

    ``state`` has a trailing axis of 6 (m, m/s); the result has the same shape, the last axis
    holding the six elements. A state at the origin, one moving along its radius, or one on a
    parabolic or hyperbolic orbit is a ValueError.
    """
    state = real_array("state", state)
    if state.ndim == 0 or state.shape[-1] != 6:
        raise ValueError(f"state must have a last axis of six numbers (x, y, z, vx, vy, vz), got shape {state.shape}")
    require_finite("state", state, "finite")
    position, velocity = state[..., :3], state[..., 3:]
    r = np.sqrt(_dot(position, position))
    if not (r > 0).all():
        raise ValueError(f"state has its position at the origin{_first_index(~(r > 0))}")
    v2 = _dot(velocity, velocity)
    h = np.cross(position, velocity)
    h_norm = np.sqrt(_dot(h, h))
    if not (h_norm > 0).all():
        raise ValueError(f"state is degenerate: it moves along its radius (no angular momentum)"
                         f"{_first_index(~(h_norm > 0))}")
    twice_binding = 2.0 * EARTH_MU - r * v2  # mu * r / a
    e_vec = np.cross(velocity, h) / EARTH_MU - position / r[..., None]
    e = np.sqrt(_dot(e_vec, e_vec))
    open_orbit = ~((twice_binding > 0) & (e < 1))
    if open_orbit.any():
        raise ValueError(f"state is on a parabolic or hyperbolic orbit (e >= 1); only elliptic orbits have these "
                         f"elements{_first_index(open_orbit)}")
    a = EARTH_MU * r / twice_binding

    node_norm = np.hypot(h[..., 0], h[..., 1])
    i = np.arctan2(node_norm, h[..., 2])
    equatorial = node_norm <= _SINGULAR * h_norm
    safe_node_norm = np.where(equatorial, 1.0, node_norm)
    node = np.stack([np.where(equatorial, 1.0, -h[..., 1] / safe_node_norm),
                     np.where(equatorial, 0.0, h[..., 0] / safe_node_norm),
                     np.zeros_like(r)], -1)
    raan = np.where(equatorial, 0.0, np.mod(np.arctan2(node[..., 1], node[..., 0]), _TWO_PI))
    raan = np.where(raan == _TWO_PI, 0.0, raan)
    axis = h / h_norm[..., None]
    circular = e < _SINGULAR
    periapsis = np.where(circular[..., None], node, e_vec)
    argp = np.where(circular, 0.0, _angle_about(node, periapsis, axis))
    nu = _angle_about(periapsis, position, axis)
    if degrees:
        i = np.rad2deg(i)
        raan, argp, nu = (np.where(x == 360.0, 0.0, x) for x in (np.rad2deg(raan), np.rad2deg(argp), np.rad2deg(nu)))
    return np.stack([a, e, i, raan, argp, nu], axis=-1)
