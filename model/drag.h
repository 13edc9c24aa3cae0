#pragma once
// Atmospheric drag on a cannonball: a = -1/2 rho (C_D A / m) |v_rel| v_rel, with v_rel the
// velocity relative to the air, which turns with the Earth.

#include <cmath>

namespace morvantic::model {

constexpr double EARTH_ROTATION_RATE = 7.292115e-5;  // rad/s

struct DragParams {
    double ballistic;                            // C_D A / m, m^2/kg
    double rotation_rate = EARTH_ROTATION_RATE;  // rad/s, of the air about `axis`
};

inline DragParams drag_params(double drag_coefficient, double area, double mass,
                              double rotation_rate = EARTH_ROTATION_RATE) {
    return DragParams{drag_coefficient * area / mass, rotation_rate};
}

// Assigns the drag acceleration (m/s^2) for position x (m), velocity v (m/s), the air's
// density rho (kg/m^3) and the unit vector `axis` the air turns about, all in one frame.
template <class T>
void drag_acceleration(const DragParams &p, const T &rho, const T x[3], const T v[3], const T axis[3], T a[3]) {
    using std::sqrt;
    const T w[3] = {p.rotation_rate * axis[0], p.rotation_rate * axis[1], p.rotation_rate * axis[2]};
    const T rel[3] = {v[0] - (w[1] * x[2] - w[2] * x[1]), v[1] - (w[2] * x[0] - w[0] * x[2]),
                      v[2] - (w[0] * x[1] - w[1] * x[0])};
    const T speed = sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
    const T factor = (-0.5 * p.ballistic) * rho * speed;
    for (int k = 0; k < 3; ++k) a[k] = factor * rel[k];
}

}  // namespace morvantic::model
