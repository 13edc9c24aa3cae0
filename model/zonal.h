// A zonal harmonic J_n of the Earth's field about a unit axis p: the gradient of
// -mu J_n R^n P_n(u) / r^(n+1), u = p.x / r, that is
//   a = mu J_n R^n / r^(n+2) [((n+1) P_n(u) + u P_n'(u)) x / r - P_n'(u) p].
// P_n and P_n' come from the three-term recurrences (k+1) P_(k+1) = (2k+1) u P_k - k P_(k-1)
// and P_(k+1)' = (k+1) P_k + u P_k', which have no division by 1 - u^2 and so no trouble at
// the poles. Depends on the position, and on time where the axis moves (a track).
#ifndef MORVANTIC_MODEL_ZONAL_H
#define MORVANTIC_MODEL_ZONAL_H

#include <cmath>

#include "morvantic/types.h"

namespace morvantic {
namespace model {

// The unnormalised zonal coefficients J_n = -C_n0 of EGM96 (Lemoine et al. 1998, NASA/TP-1998-
// 206861): its normalised C_n0 times sqrt(2n + 1). J2 is the library's EARTH_J2 by default.
constexpr double kEgm96J3 = -2.5326564853322355e-06;
constexpr double kEgm96J4 = -1.6196215913670000e-06;
constexpr double kEgm96J5 = -2.2729608286869828e-07;
constexpr double kEgm96J6 = 5.4068123910708490e-07;

// n >= 2; `coefficient` is J_n. EARTH_RADIUS^n is formed by repeated products in order.
template <class T>
void zonal_acceleration(int n, double coefficient, const T x[3], const T p[3], T a[3]) {
    using std::sqrt;
    const T r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T inverse_r = 1.0 / sqrt(r2);
    const T u = ((p[0] * x[0] + p[1] * x[1]) + p[2] * x[2]) * inverse_r;
    T previous = u;                    // P_1
    T legendre = 1.5 * (u * u) - 0.5;  // P_2
    T slope = 3.0 * u;                 // P_2'
    for (int k = 2; k < n; ++k) {
        const T next = ((2.0 * k + 1.0) * (u * legendre) - static_cast<double>(k) * previous) / (k + 1.0);
        slope = static_cast<double>(k + 1) * legendre + u * slope;
        previous = legendre;
        legendre = next;
    }
    double scale = EARTH_MU * coefficient;
    for (int k = 0; k < n; ++k) scale = scale * EARTH_RADIUS;
    // mu J_n R^n / r^(n+2), and the radial factor over r.
    T factor = scale * (inverse_r * inverse_r);
    for (int k = 0; k < n; ++k) factor = factor * inverse_r;
    const T radial = ((n + 1.0) * legendre + u * slope) * inverse_r;
    for (int i = 0; i < 3; ++i) a[i] = factor * (radial * x[i] - slope * p[i]);
}

}  // namespace model
}  // namespace morvantic

#endif
