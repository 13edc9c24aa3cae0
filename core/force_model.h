// Earth point-mass gravity plus the J2 zonal term, as a force on the spacecraft divided by
// its mass. The inline form lets the drivers' hot loops inline the model; the functions with
// C linkage (morvantic/dynamics.h) are built on it and give the same bits.
#ifndef MORVANTIC_CORE_FORCE_MODEL_H
#define MORVANTIC_CORE_FORCE_MODEL_H

#include <cmath>

#include "fourth_power.h"
#include "instruction_set.h"
#include "morvantic/dynamics.h"
#include "morvantic/types.h"

namespace morvantic {
inline namespace MORVANTIC_INSTRUCTION_SET {

// (mu * J2) * (R * R), formed once with this grouping; the other grouping rounds one ulp higher.
constexpr double kJ2Product = 1.7555189428382426e25;
static_assert(kJ2Product == (EARTH_MU * EARTH_J2) * (EARTH_RADIUS * EARTH_RADIUS),
              "the J2 product must be grouped as (mu * J2) * (R * R)");

// Over the number type: double for a run, model::Lanes for several runs at once (whose fourth
// power ADL finds beside it), the same operations in the same order for both.
template <class T>
inline T radius(const T *p) {
    using std::sqrt;
    return sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2]);
}

template <class T>
inline void point_mass_force(const T *p, T r, double m, T *force) {
    const T k = (-EARTH_MU * m) / ((r * r) * r);
    force[0] = k * p[0];
    force[1] = k * p[1];
    force[2] = k * p[2];
}

template <class T>
inline void add_j2_force(const T *p, T r, double m, T *force) {
    const T f = ((kJ2Product / fourth_power(r)) * 1.5) * m;
    const T s = ((5 * p[2]) * p[2]) / (r * r);
    force[0] = ((p[0] / r) * (s - 1)) * f + force[0];
    force[1] = ((p[1] / r) * (s - 1)) * f + force[1];
    force[2] = ((p[2] / r) * (s - 3)) * f + force[2];
}

// Writes the velocity into dydt[0..2] and the acceleration into dydt[3..5].
template <class T>
inline void orbit_derivative(const T *y, T *dydt, double mass) {
    const T r = radius(y);
    T force[3];
    point_mass_force(y, r, mass, force);
    add_j2_force(y, r, mass, force);
    dydt[0] = y[3];
    dydt[1] = y[4];
    dydt[2] = y[5];
    dydt[3] = force[0] / mass;
    dydt[4] = force[1] / mass;
    dydt[5] = force[2] / mass;
}

}  // namespace MORVANTIC_INSTRUCTION_SET
}  // namespace morvantic

#endif
