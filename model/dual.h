// Dual<M>: a value and its derivatives along M directions (forward-mode differentiation), so
// that the force terms, written once over the number type, give the partial derivatives of the
// acceleration that the variational equations need, with no Jacobian written by hand. The
// value part is formed with the same operations in the same order as on a double.
#ifndef MORVANTIC_MODEL_DUAL_H
#define MORVANTIC_MODEL_DUAL_H

#include <cmath>

namespace morvantic {
namespace model {

template <int M>
struct Dual {
    double v;
    double d[M];
};

template <int M>
double value(const Dual<M> &u) {
    return u.v;
}

template <int M>
Dual<M> dual_constant(double k) {
    Dual<M> u{};
    u.v = k;
    return u;
}

// The derivative of f at u is f1: the chain rule applied to every direction.
template <int M>
Dual<M> chain(const Dual<M> &u, double f, double f1) {
    Dual<M> r;
    r.v = f;
    for (int i = 0; i < M; ++i) r.d[i] = f1 * u.d[i];
    return r;
}

template <int M>
Dual<M> operator+(const Dual<M> &u, const Dual<M> &w) {
    Dual<M> r;
    r.v = u.v + w.v;
    for (int i = 0; i < M; ++i) r.d[i] = u.d[i] + w.d[i];
    return r;
}
template <int M>
Dual<M> operator-(const Dual<M> &u, const Dual<M> &w) {
    Dual<M> r;
    r.v = u.v - w.v;
    for (int i = 0; i < M; ++i) r.d[i] = u.d[i] - w.d[i];
    return r;
}
template <int M>
Dual<M> operator-(const Dual<M> &u) {
    Dual<M> r;
    r.v = -u.v;
    for (int i = 0; i < M; ++i) r.d[i] = -u.d[i];
    return r;
}
template <int M>
Dual<M> operator+(const Dual<M> &u, double k) {
    Dual<M> r = u;
    r.v = u.v + k;
    return r;
}
template <int M>
Dual<M> operator+(double k, const Dual<M> &u) {
    Dual<M> r = u;
    r.v = k + u.v;
    return r;
}
template <int M>
Dual<M> operator-(const Dual<M> &u, double k) {
    Dual<M> r = u;
    r.v = u.v - k;
    return r;
}
template <int M>
Dual<M> operator-(double k, const Dual<M> &u) {
    Dual<M> r;
    r.v = k - u.v;
    for (int i = 0; i < M; ++i) r.d[i] = -u.d[i];
    return r;
}
template <int M>
Dual<M> operator*(double k, const Dual<M> &u) {
    Dual<M> r;
    r.v = k * u.v;
    for (int i = 0; i < M; ++i) r.d[i] = k * u.d[i];
    return r;
}
template <int M>
Dual<M> operator*(const Dual<M> &u, double k) {
    Dual<M> r;
    r.v = u.v * k;
    for (int i = 0; i < M; ++i) r.d[i] = u.d[i] * k;
    return r;
}
template <int M>
Dual<M> operator/(const Dual<M> &u, double k) {
    Dual<M> r;
    r.v = u.v / k;
    for (int i = 0; i < M; ++i) r.d[i] = u.d[i] / k;
    return r;
}
template <int M>
Dual<M> operator*(const Dual<M> &u, const Dual<M> &w) {
    Dual<M> r;
    r.v = u.v * w.v;
    for (int i = 0; i < M; ++i) r.d[i] = u.d[i] * w.v + u.v * w.d[i];
    return r;
}
template <int M>
Dual<M> operator/(const Dual<M> &u, const Dual<M> &w) {
    Dual<M> r;
    r.v = u.v / w.v;
    for (int i = 0; i < M; ++i) r.d[i] = (u.d[i] - r.v * w.d[i]) / w.v;
    return r;
}
template <int M>
Dual<M> operator/(double k, const Dual<M> &w) {
    Dual<M> r;
    r.v = k / w.v;
    const double slope = -r.v / w.v;
    for (int i = 0; i < M; ++i) r.d[i] = slope * w.d[i];
    return r;
}
template <int M>
Dual<M> sqrt(const Dual<M> &u) {
    const double s = std::sqrt(u.v);
    return chain(u, s, 0.5 / s);
}
template <int M>
Dual<M> exp(const Dual<M> &u) {
    const double e = std::exp(u.v);
    return chain(u, e, e);
}
template <int M>
Dual<M> log(const Dual<M> &u) {
    return chain(u, std::log(u.v), 1.0 / u.v);
}
template <int M>
void sincos(const Dual<M> &u, Dual<M> &s, Dual<M> &c) {
    const double sv = std::sin(u.v), cv = std::cos(u.v);
    s = chain(u, sv, cv);
    c = chain(u, cv, -sv);
}
template <int M>
Dual<M> sin(const Dual<M> &u) {
    return chain(u, std::sin(u.v), std::cos(u.v));
}
template <int M>
Dual<M> cos(const Dual<M> &u) {
    return chain(u, std::cos(u.v), -std::sin(u.v));
}
template <int M>
Dual<M> atan2(const Dual<M> &y, const Dual<M> &x) {
    Dual<M> r;
    r.v = std::atan2(y.v, x.v);
    const double q = x.v * x.v + y.v * y.v;
    for (int i = 0; i < M; ++i) r.d[i] = (x.v * y.d[i] - y.v * x.d[i]) / q;
    return r;
}

// A time of day runs with the run's clock (either way), not with the state: no derivative.
template <int M>
Dual<M> running_seconds(const Dual<M> &, double s, double) {
    return dual_constant<M>(s);
}

}  // namespace model
}  // namespace morvantic

#endif
