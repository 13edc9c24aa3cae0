#pragma once
// Heights above the WGS84 ellipsoid from Earth-fixed positions, for the atmosphere models.

#include <cmath>

#include "number.h"  // value(u), the double of a number: the tables choose their band from it

namespace morvantic::model {

struct Ellipsoid {
    double equatorial_radius;  // m
    double flattening;
};
constexpr Ellipsoid WGS84{6378137.0, 1.0 / 298.257223563};

// Each pass shrinks the error of the offset along z by the eccentricity squared (0.0067):
// from the 43 km of the first guess, eight passes leave less than 1e-13 m.
constexpr int GEODETIC_PASSES = 8;

// The height (m) and, through `sin_latitude`, the sine of the geodetic latitude of the
// Earth-fixed position x (m). A fixed number of passes of the fixed-point iteration on the
// point's offset along the polar axis, so that every number type takes it without a branch.
template <class T>
T geodetic_height(const Ellipsoid &e, const T x[3], T *sin_latitude = nullptr) {
    using std::sqrt;
    const double e2 = e.flattening * (2.0 - e.flattening);
    const T rho2 = x[0] * x[0] + x[1] * x[1];
    T dz = e2 * x[2];
    T zdz = x[2] + dz, distance = sqrt(rho2 + zdz * zdz), s = zdz / distance;
    T n = e.equatorial_radius / sqrt(1.0 - e2 * s * s);
    for (int pass = 0; pass < GEODETIC_PASSES; ++pass) {
        dz = n * e2 * s;
        zdz = x[2] + dz;
        distance = sqrt(rho2 + zdz * zdz);
        s = zdz / distance;
        n = e.equatorial_radius / sqrt(1.0 - e2 * s * s);
    }
    if (sin_latitude) *sin_latitude = s;
    return distance - n;
}

// Geodetic latitude and longitude (radians) and height (m) of an Earth-fixed position.
inline void geodetic_coordinates(const Ellipsoid &e, const double x[3], double *latitude, double *longitude,
                                 double *height) {
    double s;
    *height = geodetic_height(e, x, &s);
    *latitude = std::asin(s);
    *longitude = std::atan2(x[1], x[0]);
}

}  // namespace morvantic::model
