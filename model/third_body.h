// The pull of a third body (the Sun, the Moon, a planet) on a spacecraft in the Earth-centred
// frame: the body's attraction of the spacecraft less its attraction of the Earth,
//     a = GM ((s - r) / |s - r|^3 - s / |s|^3),
// r the spacecraft's and s the body's position. Near the Earth the two terms nearly cancel
// (for LEO and the Sun they agree to one part in 2e4, so the direct form loses four digits);
// Battin's form (An Introduction to the Mathematics and Methods of Astrodynamics, 1999,
// section 8.4) takes the difference analytically:
//     q = r . (r - 2 s) / s . s,   f(q) = q (3 + 3 q + q^2) / (1 + (1 + q)^(3/2)) = (1 + q)^(3/2) - 1,
//     a = -GM (r + f(q) s) / |r - s|^3,
// where |r - s|^2 = s . s (1 + q). Every quantity stays of the size of the result.
#ifndef MORVANTIC_MODEL_THIRD_BODY_H
#define MORVANTIC_MODEL_THIRD_BODY_H

#include <cmath>

namespace morvantic {
namespace model {

struct ThirdBodyParams {
    double gm;  // m^3/s^2
};

// x: the spacecraft's position, body: the body's (m, both geocentric in one frame).
template <class T>
void third_body_acceleration(const ThirdBodyParams &p, const T x[3], const T body[3], T a[3]) {
    using std::sqrt;
    const T d[3] = {x[0] - body[0], x[1] - body[1], x[2] - body[2]};
    const T ss = (body[0] * body[0] + body[1] * body[1]) + body[2] * body[2];
    const T rr = (x[0] * x[0] + x[1] * x[1]) + x[2] * x[2];
    const T rs = (x[0] * body[0] + x[1] * body[1]) + x[2] * body[2];
    const T q = (rr - 2.0 * rs) / ss;
    const T dd = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
    const T f = (q * ((3.0 + 3.0 * q) + q * q)) / (1.0 + (1.0 + q) * sqrt(1.0 + q));
    const T k = -p.gm / (dd * sqrt(dd));
    for (int i = 0; i < 3; ++i) a[i] = k * (x[i] + f * body[i]);
}

}  // namespace model
}  // namespace morvantic

#endif
