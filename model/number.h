// The number types a force term is written over: double, and Jet<N>, the first N Taylor
// coefficients of a quantity along the trajectory (u(t0 + tau) = c[0] + c[1] tau + ...), for the
// dense output's derivatives. The Taylor method's series come from a third type that records
// the operations (series.h). A term uses + - * /, sqrt, sin and cos, called unqualified (exp,
// log and atan2 too, which Jet has and the recording type not yet).
#ifndef MORVANTIC_MODEL_NUMBER_H
#define MORVANTIC_MODEL_NUMBER_H

#include <cmath>

namespace morvantic {
namespace model {

inline double value(double u) { return u; }

template <int N>
struct Jet {
    double c[N];
};

template <int N>
double value(const Jet<N> &u) {
    return u.c[0];
}

template <int N>
Jet<N> constant(double k) {
    Jet<N> u{};
    u.c[0] = k;
    return u;
}

template <int N>
Jet<N> operator+(const Jet<N> &u, const Jet<N> &w) {
    Jet<N> r;
    for (int k = 0; k < N; ++k) r.c[k] = u.c[k] + w.c[k];
    return r;
}
template <int N>
Jet<N> operator-(const Jet<N> &u, const Jet<N> &w) {
    Jet<N> r;
    for (int k = 0; k < N; ++k) r.c[k] = u.c[k] - w.c[k];
    return r;
}
template <int N>
Jet<N> operator-(const Jet<N> &u) {
    Jet<N> r;
    for (int k = 0; k < N; ++k) r.c[k] = -u.c[k];
    return r;
}
template <int N>
Jet<N> operator+(const Jet<N> &u, double w) {
    Jet<N> r = u;
    r.c[0] = u.c[0] + w;
    return r;
}
template <int N>
Jet<N> operator+(double w, const Jet<N> &u) {
    Jet<N> r = u;
    r.c[0] = w + u.c[0];
    return r;
}
template <int N>
Jet<N> operator-(const Jet<N> &u, double w) {
    Jet<N> r = u;
    r.c[0] = u.c[0] - w;
    return r;
}
template <int N>
Jet<N> operator-(double w, const Jet<N> &u) {
    Jet<N> r;
    r.c[0] = w - u.c[0];
    for (int k = 1; k < N; ++k) r.c[k] = -u.c[k];
    return r;
}
template <int N>
Jet<N> operator*(double k, const Jet<N> &u) {
    Jet<N> r;
    for (int i = 0; i < N; ++i) r.c[i] = k * u.c[i];
    return r;
}
template <int N>
Jet<N> operator*(const Jet<N> &u, double k) {
    Jet<N> r;
    for (int i = 0; i < N; ++i) r.c[i] = u.c[i] * k;
    return r;
}
template <int N>
Jet<N> operator/(const Jet<N> &u, double k) {
    Jet<N> r;
    for (int i = 0; i < N; ++i) r.c[i] = u.c[i] / k;
    return r;
}
// The sums run from the lowest index up, so a Jet<3> forms each coefficient as the dense
// output always has.
template <int N>
Jet<N> operator*(const Jet<N> &u, const Jet<N> &w) {
    Jet<N> r;
    for (int k = 0; k < N; ++k) {
        double sum = u.c[0] * w.c[k];
        for (int j = 1; j <= k; ++j) sum = sum + u.c[j] * w.c[k - j];
        r.c[k] = sum;
    }
    return r;
}
template <int N>
Jet<N> operator/(double k, const Jet<N> &w) {
    Jet<N> q;
    q.c[0] = k / w.c[0];
    for (int i = 1; i < N; ++i) {
        double sum = q.c[0] * w.c[i];
        for (int j = 1; j < i; ++j) sum = sum + q.c[j] * w.c[i - j];
        q.c[i] = -sum / w.c[0];
    }
    return q;
}
template <int N>
Jet<N> operator/(const Jet<N> &u, const Jet<N> &w) {
    Jet<N> q;
    q.c[0] = u.c[0] / w.c[0];
    for (int i = 1; i < N; ++i) {
        double sum = q.c[0] * w.c[i];
        for (int j = 1; j < i; ++j) sum = sum + q.c[j] * w.c[i - j];
        q.c[i] = (u.c[i] - sum) / w.c[0];
    }
    return q;
}
template <int N>
Jet<N> sqrt(const Jet<N> &u) {
    Jet<N> w;
    w.c[0] = std::sqrt(u.c[0]);
    const double twice = w.c[0] + w.c[0];
    for (int i = 1; i < N; ++i) {
        double sum = 0.0;
        for (int j = 1; j < i; ++j) sum = sum + w.c[j] * w.c[i - j];
        w.c[i] = (u.c[i] - sum) / twice;
    }
    return w;
}
// exp and log, for the atmosphere's densities: k w[k] = sum_j j u[j] w[k-j] for w = exp(u),
// and u[0] w[k] = u[k] - sum_(j<k) (j/k) w[j] u[k-j] for w = log(u).
template <int N>
Jet<N> exp(const Jet<N> &u) {
    Jet<N> w;
    w.c[0] = std::exp(u.c[0]);
    for (int k = 1; k < N; ++k) {
        double sum = u.c[1] * w.c[k - 1];
        for (int j = 2; j <= k; ++j) sum = sum + j * u.c[j] * w.c[k - j];
        w.c[k] = sum / k;
    }
    return w;
}
template <int N>
Jet<N> log(const Jet<N> &u) {
    Jet<N> w;
    w.c[0] = std::log(u.c[0]);
    for (int k = 1; k < N; ++k) {
        double sum = 0.0;
        for (int j = 1; j < k; ++j) sum = sum + j * w.c[j] * u.c[k - j];
        w.c[k] = (u.c[k] - sum / k) / u.c[0];
    }
    return w;
}
// sin and cos together: k s[k] = sum_j j u[j] c[k-j], k c[k] = -sum_j j u[j] s[k-j].
template <int N>
void sincos(const Jet<N> &u, Jet<N> &s, Jet<N> &c) {
    s.c[0] = std::sin(u.c[0]);
    c.c[0] = std::cos(u.c[0]);
    for (int k = 1; k < N; ++k) {
        double ss = 0.0, cc = 0.0;
        for (int j = 1; j <= k; ++j) {
            const double ju = static_cast<double>(j) * u.c[j];
            ss = ss + ju * c.c[k - j];
            cc = cc + ju * s.c[k - j];
        }
        s.c[k] = ss / static_cast<double>(k);
        c.c[k] = -cc / static_cast<double>(k);
    }
}
template <int N>
Jet<N> sin(const Jet<N> &u) {
    Jet<N> s, c;
    sincos(u, s, c);
    return s;
}
template <int N>
Jet<N> cos(const Jet<N> &u) {
    Jet<N> s, c;
    sincos(u, s, c);
    return c;
}
// The angle's rate is (x y' - y x') / (x^2 + y^2); its series integrated term by term. The
// derivatives' last coefficient is not known at this order and only feeds the quotient's last,
// which is not used.
template <int N>
Jet<N> atan2(const Jet<N> &y, const Jet<N> &x) {
    Jet<N> r{};
    r.c[0] = std::atan2(y.c[0], x.c[0]);
    if (N == 1) return r;
    Jet<N> dy{}, dx{};
    for (int k = 0; k + 1 < N; ++k) {
        dy.c[k] = static_cast<double>(k + 1) * y.c[k + 1];
        dx.c[k] = static_cast<double>(k + 1) * x.c[k + 1];
    }
    const Jet<N> q = (x * dy - y * dx) / (x * x + y * y);
    for (int k = 1; k < N; ++k) r.c[k] = q.c[k - 1] / static_cast<double>(k);
    return r;
}

}  // namespace model
}  // namespace morvantic

#endif
