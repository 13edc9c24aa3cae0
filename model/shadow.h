// The Earth's shadow: how much of the Sun's disk a spacecraft sees (the illuminated fraction
// nu, 1 in full sun, 0 in the umbra), for a conical shadow with its penumbra and for a
// cylindrical one. The Earth is a sphere of its equatorial radius and both are disks seen from
// the spacecraft; the conical shadow's edges are compared as cosines, so no inverse
// trigonometric function is needed to know where the penumbra and the umbra begin, and the
// eclipse events' functions are the same expressions (penumbra_function, umbra_function).
// Inside the penumbra the fraction needs the angles themselves: atan2 of the number type.
#ifndef MORVANTIC_MODEL_SHADOW_H
#define MORVANTIC_MODEL_SHADOW_H

#include <cmath>

#include "number.h"

namespace morvantic {
namespace model {

constexpr double kSunRadius = 6.957e8;  // m, the IAU 2015 nominal solar radius
constexpr double kPi = 3.141592653589793;
constexpr double kInsideEdge = 1.1102230246251565e-16;  // 2^-53: 1 - this is the double below 1

// The constant k in a number's type (its value k, no rate): 0 u + k, which every number type
// forms with the operations a term may use.
template <class T>
T constant_like(const T &u, double k) {
    return 0.0 * u + k;
}

enum ShadowModel { kNoShadow = 0, kCylindricalShadow = 1, kConicalShadow = 2 };

struct ShadowParams {
    int model;            // a ShadowModel
    double earth_radius;  // m
    double sun_radius;    // m
};

// Seen from the spacecraft: the cosine of the angle between the Earth's and the Sun's centres,
// and the sines and cosines of their apparent radii.
template <class T>
struct ShadowGeometry {
    T cos_separation, sin_earth, cos_earth, sin_sun, cos_sun;
};

// x: the spacecraft's position, sun: the Sun's (m, geocentric).
template <class T>
ShadowGeometry<T> shadow_geometry(const ShadowParams &p, const T x[3], const T sun[3]) {
    using std::sqrt;
    const T u[3] = {sun[0] - x[0], sun[1] - x[1], sun[2] - x[2]};
    const T d_sun = sqrt((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]);
    const T d_earth = sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
    ShadowGeometry<T> g;
    g.cos_separation = -((x[0] * u[0] + x[1] * u[1]) + x[2] * u[2]) / (d_earth * d_sun);
    // Inside a body its disk fills half the sky: the apparent radius is a right angle there,
    // and its cosine is set rather than formed, so that a jet's rate is not 0/0.
    if (value(d_earth) > p.earth_radius) {
        g.sin_earth = p.earth_radius / d_earth;
        g.cos_earth = sqrt(1.0 - g.sin_earth * g.sin_earth);
    } else {
        g.sin_earth = constant_like(d_earth, 1.0);
        g.cos_earth = constant_like(d_earth, 0.0);
    }
    const T ratio = p.sun_radius / d_sun;
    if (value(ratio) < 1.0) {
        g.sin_sun = ratio;
        g.cos_sun = sqrt(1.0 - g.sin_sun * g.sin_sun);
    } else {
        g.sin_sun = constant_like(ratio, 1.0);
        g.cos_sun = constant_like(ratio, 0.0);
    }
    return g;
}

// cos(earth + sun) - cos(separation): positive outside the penumbra, negative inside it.
template <class T>
T penumbra_function(const ShadowGeometry<T> &g) {
    return (g.cos_earth * g.cos_sun - g.sin_earth * g.sin_sun) - g.cos_separation;
}

// cos(earth - sun) - cos(separation): negative inside the cone of the Earth's full shadow, or,
// where the Sun looks larger than the Earth (past the umbra's tip), inside the cone of the
// annular eclipse.
template <class T>
T inner_cone_function(const ShadowGeometry<T> &g) {
    return (g.cos_earth * g.cos_sun + g.sin_earth * g.sin_sun) - g.cos_separation;
}

// The umbra's function, positive outside it; past the tip of the umbra's cone there is no
// umbra, and the function stays positive.
template <class T>
T umbra_function(const ShadowGeometry<T> &g) {
    if (value(g.sin_sun) >= value(g.sin_earth)) return 1.0 + (g.sin_sun - g.sin_earth);
    return inner_cone_function(g);
}

// The fraction of the Sun's disk not covered by the Earth's. Its edges are those of
// penumbra_function and inner_cone_function exactly (1 wherever the penumbra's function is not
// negative); inside the penumbra it is one less the area of the disks' overlap over the Sun's,
// both flat disks of the apparent radii (Montenbruck & Gill, Satellite Orbits, 2000, 3.4.2).
template <class T>
T conical_illuminated_fraction(const ShadowParams &p, const T x[3], const T sun[3]) {
    using std::atan2;
    using std::sqrt;
    const ShadowGeometry<T> g = shadow_geometry(p, x, sun);
    if (!(value(penumbra_function(g)) < 0.0)) {
        // Full sun, and NaN for a position or Sun that is not finite.
        const double v = value(g.cos_separation);
        return v == v ? constant_like(g.cos_separation, 1.0) : g.cos_separation;
    }
    const T a = atan2(g.sin_sun, g.cos_sun), b = atan2(g.sin_earth, g.cos_earth);
    const T annular = 1.0 - (b * b) / (a * a);
    if (value(inner_cone_function(g)) < 0.0)
        return value(g.sin_sun) < value(g.sin_earth) ? constant_like(a, 0.0) : annular;
    // The separation from its sine and cosine: the sine from the cross product keeps its
    // digits where the angle is small.
    const T u[3] = {sun[0] - x[0], sun[1] - x[1], sun[2] - x[2]};
    const T w[3] = {x[1] * u[2] - x[2] * u[1], x[2] * u[0] - x[0] * u[2], x[0] * u[1] - x[1] * u[0]};
    const T uu = (u[0] * u[0] + u[1] * u[1]) + u[2] * u[2], xx = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T sin_separation = sqrt(((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]) / (uu * xx));
    const T c = atan2(sin_separation, g.cos_separation);
    // The chord through the disks' two crossings lies at h from the Sun's centre, y its half length.
    const T h = ((c * c + a * a) - b * b) / (2.0 * c);
    const T y2 = a * a - h * h;
    // Between the edges the fraction is kept strictly inside (0, 1), so that the shadow
    // begins and the umbra ends exactly where the event functions change sign, also where the
    // overlap is below the rounding of 1 (a sliver of 1e-16 of the Sun's disk).
    if (!(value(y2) > 0.0)) {
        // Rounding at an edge: the disks touch there.
        if (value(h) <= 0.0) return constant_like(h, kInsideEdge);
        return value(c) > value(a) ? constant_like(h, 1.0 - kInsideEdge) : annular;
    }
    const T y = sqrt(y2);
    const T overlap = ((a * a) * atan2(y, h) + (b * b) * atan2(y, c - h)) - c * y;
    const T nu = 1.0 - overlap / (kPi * (a * a));
    if (value(nu) < kInsideEdge) return constant_like(nu, kInsideEdge);
    if (value(nu) > 1.0 - kInsideEdge) return constant_like(nu, 1.0 - kInsideEdge);
    return nu;
}

// The cylinder of the Earth's radius behind it along the Sun's direction: 0 inside, 1 outside.
template <class T>
T cylindrical_illuminated_fraction(const ShadowParams &p, const T x[3], const T sun[3]) {
    using std::sqrt;
    const T s = sqrt((sun[0] * sun[0] + sun[1] * sun[1]) + sun[2] * sun[2]);
    const T e[3] = {sun[0] / s, sun[1] / s, sun[2] / s};
    const T along = (x[0] * e[0] + x[1] * e[1]) + x[2] * e[2];
    const T w[3] = {x[0] - along * e[0], x[1] - along * e[1], x[2] - along * e[2]};
    const T across = (w[0] * w[0] + w[1] * w[1]) + w[2] * w[2];
    const double v = value(across);
    if (v != v || value(along) != value(along)) return across;  // NaN in, NaN out
    return constant_like(across, (value(along) < 0.0 && v < p.earth_radius * p.earth_radius) ? 0.0 : 1.0);
}

template <class T>
T illuminated_fraction(const ShadowParams &p, const T x[3], const T sun[3]) {
    switch (p.model) {
        case kConicalShadow: return conical_illuminated_fraction(p, x, sun);
        case kCylindricalShadow: return cylindrical_illuminated_fraction(p, x, sun);
        default: return constant_like(x[0], 1.0);
    }
}

}  // namespace model
}  // namespace morvantic

#endif
