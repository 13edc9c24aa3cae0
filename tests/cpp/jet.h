// A truncated Taylor series of order 2 in time (the value and two coefficients), with the
// operations a force term may use: the tests' own stand-in for the engine's number types.
#ifndef MORVANTIC_TESTS_JET_H
#define MORVANTIC_TESTS_JET_H

#include <cmath>

namespace morvantic_test {

struct Jet {
    double c[3];
};
inline Jet operator+(const Jet &u, const Jet &w) { return {{u.c[0] + w.c[0], u.c[1] + w.c[1], u.c[2] + w.c[2]}}; }
inline Jet operator-(const Jet &u, const Jet &w) { return {{u.c[0] - w.c[0], u.c[1] - w.c[1], u.c[2] - w.c[2]}}; }
inline Jet operator*(double k, const Jet &u) { return {{k * u.c[0], k * u.c[1], k * u.c[2]}}; }
inline Jet operator*(const Jet &u, const Jet &w) {
    return {
        {u.c[0] * w.c[0], u.c[0] * w.c[1] + u.c[1] * w.c[0], (u.c[0] * w.c[2] + u.c[1] * w.c[1]) + u.c[2] * w.c[0]}};
}
inline Jet operator/(double k, const Jet &w) {
    const double q0 = k / w.c[0], q1 = -(q0 * w.c[1]) / w.c[0];
    return {{q0, q1, -(q0 * w.c[2] + q1 * w.c[1]) / w.c[0]}};
}
inline Jet sqrt(const Jet &u) {
    const double s0 = std::sqrt(u.c[0]), s1 = u.c[1] / (2 * s0);
    return {{s0, s1, (u.c[2] - s1 * s1) / (2 * s0)}};
}

}  // namespace morvantic_test

#endif
