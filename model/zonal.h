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
constexpr int kMaxZonalDegree = 6;

// The zonals J_2 to J_max about one axis p in one pass, coefficient[n] being J_n (0 where a
// degree is absent), and with `central` the point mass too: with u = p.x / r and rho = R / r,
//   a = mu / r^2 [(A - central) x / r - B p],
//   A = sum_n J_n rho^n ((n+1) P_n + u P_n'),  B = sum_n J_n rho^n P_n',
// so the terms about one axis share r, u and the recurrences. A single zonal is the sum with
// one degree.
template <class T>
void zonal_sum(bool central, int max_degree, const double *coefficient, const T x[3], const T p[3], T a[3]) {
    using std::sqrt;
    const T r2 = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T inverse_r = 1.0 / sqrt(r2);
    const T u = ((p[0] * x[0] + p[1] * x[1]) + p[2] * x[2]) * inverse_r;
    const T rho = EARTH_RADIUS * inverse_r;
    T previous = u;                    // P_1
    T legendre = 1.5 * (u * u) - 0.5;  // P_2
    T slope = 3.0 * u;                 // P_2'
    T power = rho * rho;               // rho^2
    T sum_a = (coefficient[2] * power) * (3.0 * legendre + u * slope);
    T sum_b = (coefficient[2] * power) * slope;
    for (int k = 2; k < max_degree; ++k) {
        const T next = ((2.0 * k + 1.0) * (u * legendre) - static_cast<double>(k) * previous) / (k + 1.0);
        slope = static_cast<double>(k + 1) * legendre + u * slope;
        previous = legendre;
        legendre = next;
        power = power * rho;
        if (coefficient[k + 1] == 0.0) continue;
        const T weight = coefficient[k + 1] * power;
        sum_a = sum_a + weight * ((k + 2.0) * legendre + u * slope);
        sum_b = sum_b + weight * slope;
    }
    const T scale = EARTH_MU * (inverse_r * inverse_r);
    const T radial = (central ? sum_a - 1.0 : sum_a) * inverse_r;
    for (int i = 0; i < 3; ++i) a[i] = scale * (radial * x[i] - sum_b * p[i]);
}

// One zonal J_n, n >= 2, of coefficient J_n.
template <class T>
void zonal_acceleration(int n, double coefficient, const T x[3], const T p[3], T a[3]) {
    double coefficients[kMaxZonalDegree + 1] = {};
    coefficients[n] = coefficient;
    zonal_sum(false, n, coefficients, x, p, a);
}

}  // namespace model
}  // namespace morvantic

#endif
