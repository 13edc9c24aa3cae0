// Solar radiation pressure on a cannonball: a = P (AU / d)^2 C_R (A / m) nu d_hat, with d the
// Sun-to-spacecraft vector, P the pressure of sunlight at one astronomical unit and nu the
// fraction of the Sun's disk the spacecraft sees (shadow.h).
#ifndef MORVANTIC_MODEL_SOLAR_PRESSURE_H
#define MORVANTIC_MODEL_SOLAR_PRESSURE_H

#include <cmath>

#include "shadow.h"

namespace morvantic {
namespace model {

constexpr double kSolarPressure = 4.56e-6;            // N/m^2 at 1 AU (1367 W/m^2 over c)
constexpr double kAstronomicalUnit = 149597870700.0;  // m, IAU 2012 Resolution B2

struct SolarPressureParams {
    double pressure;      // N/m^2 at `distance`
    double distance;      // m
    double reflectivity;  // C_R: 1 absorbs all, 2 reflects all back
    double area_to_mass;  // m^2/kg
    ShadowParams shadow;
};

// x: the spacecraft's position, sun: the Sun's (m, geocentric).
template <class T>
void solar_pressure_acceleration(const SolarPressureParams &p, const T x[3], const T sun[3], T a[3]) {
    using std::sqrt;
    const T d[3] = {x[0] - sun[0], x[1] - sun[1], x[2] - sun[2]};
    const T dd = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
    const double k = ((p.pressure * p.reflectivity) * p.area_to_mass) * (p.distance * p.distance);
    const T nu = illuminated_fraction(p.shadow, x, sun);
    const T f = (k * nu) / (dd * sqrt(dd));
    for (int i = 0; i < 3; ++i) a[i] = f * d[i];
}

}  // namespace model
}  // namespace morvantic

#endif
